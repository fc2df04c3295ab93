#!/usr/bin/env bash
# Configures the Release tree of the benchmarks, tests off, exactly as ./bench.sh uses it.
# Usage: scripts/bench-configure.sh <build folder> [more cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$1
shift
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=ON \
    -DZORV_WERROR=OFF "$@"
