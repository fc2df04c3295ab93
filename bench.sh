#!/usr/bin/env bash
# Builds the Google Benchmark programs of bench/ in Release and runs each of them.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/deps.sh

BUILD_DIR=${ZORV_BENCH_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=ON -DZORV_WERROR=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"

for b in "$BUILD_DIR"/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "$@"
done
