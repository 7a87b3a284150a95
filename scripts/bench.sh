#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them; extra arguments go to the
# benchmark program (for example --benchmark_filter=BM_frame).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF \
      -DVELMORA_BUILD_EXAMPLES=OFF -DVELMORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmora_bench
"$build/bin/velmora_bench" "$@"
