#!/usr/bin/env bash
# Builds the libFuzzer targets of the given folders (each fuzz_*.cpp there) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, against a clang build of zorv_core in build-fuzz-core/ beside the
# sources. Usage: tests/fuzz/build-core.sh media ini po
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUT="$ROOT/build-fuzz-core"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SAN" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $SAN" >/dev/null
cmake --build "$OUT" --target zorv_core -- -j4
LIBS="$OUT/core/libzorv_core.a -lfmt -lz -lpng16 -lpugixml -ltiff -ljpeg -lavformat -lavcodec -lswscale -lavutil -ldl -lpthread"
for folder in "$@"; do
    for src in "$ROOT/tests/fuzz/$folder"/fuzz_*.cpp; do
        name="$(basename "$src" .cpp)"
        clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN -I"$ROOT/core" "$src" $LIBS -o "$OUT/$name"
        echo "built $OUT/$name"
    done
done
