#!/usr/bin/env bash
# Builds the simulator's request fuzzer with clang (libFuzzer + AddressSanitizer) against a clang
# build of its libraries in build-fuzz-ridaro/ beside the sources. Usage: tests/fuzz/ridaro/build.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
OUT="$ROOT/build-fuzz-ridaro"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SAN" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $SAN" >/dev/null
cmake --build "$OUT" --target zorv_ridaro_app -- -j4
LIBS="$OUT/ridaro/app/libzorv_ridaro_app.a $OUT/drivers/libzorv_drivers.a $OUT/core/libzorv_core.a"
LIBS="$LIBS -lfmt -lz -lpng16 -lpugixml -ltiff -ljpeg -lavformat -lavcodec -lswscale -lavutil -ldl -lpthread"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN -I"$ROOT/ridaro/app" -I"$ROOT/drivers" -I"$ROOT/core" \
    -I"$ROOT/tests/ridaro/app" "$ROOT/tests/fuzz/ridaro/fuzz_ridaro_request.cpp" $LIBS -o "$OUT/fuzz_ridaro_request"
echo "built $OUT/fuzz_ridaro_request"
