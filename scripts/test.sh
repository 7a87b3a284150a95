#!/usr/bin/env bash
# Builds Velmora with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test. Installs what it needs first (Debian packages, idempotent).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/test
jobs=$(nproc)
# Line tables only (-g1): the sanitizers' stack traces keep their files and
# lines, and the heaviest translation units compile about a fifth faster.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVELMORA_SANITIZE=ON \
      -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$jobs"
