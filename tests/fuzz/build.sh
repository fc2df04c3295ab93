#!/usr/bin/env bash
# Builds fuzz targets (default: all of them) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in one tree, build-fuzz/ at the top of the sources (ZORV_FUZZ_DIR
# chooses another). Usage: tests/fuzz/build.sh [target...], e.g. tests/fuzz/build.sh fuzz_xisf
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUT="${ZORV_FUZZ_DIR:-$ROOT/build-fuzz}"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
# clang warns where g++ does not: the fuzz tree never turns warnings into errors.
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_FUZZ=ON -DZORV_WERROR=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SAN" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $SAN" >/dev/null
[ $# -eq 0 ] && set -- fuzz_all
cmake --build "$OUT" -j "${ZORV_FUZZ_JOBS:-6}" --target "$@"
echo "built $* in $OUT"
