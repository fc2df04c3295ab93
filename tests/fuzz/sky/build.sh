#!/usr/bin/env bash
# Builds the sky readers' fuzzer with clang (libFuzzer + AddressSanitizer + UBSan) against a clang
# build of its libraries in build-fuzz-sky/ beside the sources. Usage: tests/fuzz/sky/build.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
OUT="$ROOT/build-fuzz-sky"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SAN" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $SAN" >/dev/null
cmake --build "$OUT" --target zorv_astrometry zorv_sky zorv_core -- -j4
LIBS="$OUT/astrometry/libzorv_astrometry.a $OUT/sky/libzorv_sky.a $OUT/core/libzorv_core.a"
LIBS="$LIBS -lfmt -lz -lpng16 -lpugixml -ltiff -ljpeg -lavformat -lavcodec -lswscale -lavutil -ldl -lpthread"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN -I"$ROOT/astrometry" -I"$ROOT/sky" -I"$ROOT/core" \
    "$ROOT/tests/fuzz/sky/fuzz_sky_files.cpp" $LIBS -o "$OUT/fuzz_sky_files"
echo "built $OUT/fuzz_sky_files"
