#!/usr/bin/env bash
# Builds the star-catalogue fuzzer with clang (libFuzzer + AddressSanitizer + UBSan) against a
# clang build of its libraries in build-fuzz-starsrc/. Usage: tests/fuzz/starsrc/build.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
OUT="$ROOT/build-fuzz-starsrc"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SAN" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $SAN" >/dev/null
cmake --build "$OUT" --target zorv_ridaro_model zorv_sky zorv_core -- -j4
LIBS="$OUT/ridaro/model/libzorv_ridaro_model.a $OUT/sky/libzorv_sky.a $OUT/core/libzorv_core.a"
LIBS="$LIBS -lfmt -lz -lpng16 -lpugixml -ltiff -ljpeg -lavformat -lavcodec -lswscale -lavutil -ldl -lpthread"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN -I"$ROOT/ridaro/model" -I"$ROOT/sky" -I"$ROOT/core" \
    "$ROOT/tests/fuzz/starsrc/fuzz_starsrc.cpp" $LIBS -o "$OUT/fuzz_starsrc"
echo "built $OUT/fuzz_starsrc"
