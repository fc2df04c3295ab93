#!/usr/bin/env bash
# Builds the Google Benchmark programs of bench/ in Release and runs each of them.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/deps.sh

BUILD_DIR=${ZORV_BENCH_DIR:-build-bench}
bash scripts/bench-configure.sh "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j "$(nproc)" --target zorv_benches

for b in "$BUILD_DIR"/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "$@"
done
