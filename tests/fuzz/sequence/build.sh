#!/usr/bin/env bash
# Builds the libFuzzer target of the sequence files with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, against a clang build of zorv_core in build-fuzz-sequence/ at the top
# of the tree, and writes a seed corpus beside it.
# Usage: tests/fuzz/sequence/build.sh; then
#   TMPDIR=/dev/shm build-fuzz-sequence/fuzz_sequence -rss_limit_mb=2048 -max_total_time=600 build-fuzz-sequence/corpus
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
OUT="$ROOT/build-fuzz-sequence"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SAN" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $SAN" >/dev/null
cmake --build "$OUT" --target zorv_core -- -j4
LIBS="$OUT/core/libzorv_core.a -lfmt -lz -lpng16 -lpugixml -ltiff -ljpeg -lavformat -lavcodec -lswscale -lavutil -ldl -lpthread"
HERE="$ROOT/tests/fuzz/sequence"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN -I"$ROOT/core" -I"$ROOT/astrometry" \
    "$HERE/fuzz_sequence.cpp" "$ROOT/astrometry/sequence/uSequence.cpp" $LIBS -o "$OUT/fuzz_sequence"
/usr/bin/python3 "$HERE/make_seeds.py" "$OUT/corpus"
echo "built $OUT/fuzz_sequence"
