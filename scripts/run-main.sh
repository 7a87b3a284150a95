#!/usr/bin/env bash
# Builds Velmora in Release and runs the main example: a backtest of the
# built-in sma_momentum strategy over the bundled sample bars.
# Installs what it needs first (Debian packages, idempotent).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target backtest_demo
"$build/bin/backtest_demo" "$@"
