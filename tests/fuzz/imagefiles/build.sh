#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer) against a clang build of
# zorv_core in build-fuzz/ beside the sources. Usage: tests/fuzz/imagefiles/build.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
OUT="$ROOT/build-fuzz"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SAN" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $SAN" >/dev/null
cmake --build "$OUT" --target zorv_core
LIBS="$OUT/core/libzorv_core.a -lfmt -lz -lpng16 -lpugixml -ltiff -ljpeg -lavformat -lavcodec -lswscale -lavutil -ldl -lpthread"
for t in fits xisf; do
    clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN -I"$ROOT/core" "$ROOT/tests/fuzz/imagefiles/fuzz_$t.cpp" $LIBS \
        -o "$OUT/fuzz_$t"
done
echo "built $OUT/fuzz_fits and $OUT/fuzz_xisf"
