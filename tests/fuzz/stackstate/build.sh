#!/usr/bin/env bash
# Builds the libFuzzer target of the live-stack state reader with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, against a clang build of zorv_core in build-fuzz-stackstate/ at the
# top of the tree, and writes a seed corpus (a small state written by our writer) beside it.
# Usage: tests/fuzz/stackstate/build.sh; then
#   build-fuzz-stackstate/fuzz_stackstate -rss_limit_mb=2048 -max_total_time=300 build-fuzz-stackstate/corpus
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
OUT="$ROOT/build-fuzz-stackstate"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SAN" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $SAN" >/dev/null
cmake --build "$OUT" --target zorv_core -- -j4
LIBS="$OUT/core/libzorv_core.a -lfmt -lz -lpng16 -lpugixml -ltiff -ljpeg -lavformat -lavcodec -lswscale -lavutil -ldl -lpthread"
HERE="$ROOT/tests/fuzz/stackstate"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $SAN -I"$ROOT/core" -I"$ROOT/processing" \
    "$HERE/fuzz_stackstate.cpp" "$ROOT/processing/stack/uLiveStackState.cpp" $LIBS -o "$OUT/fuzz_stackstate"
clang++ -std=c++20 -O1 -DZORV_FUZZ_SEED_WRITER $SAN -I"$ROOT/core" -I"$ROOT/processing" \
    "$HERE/fuzz_stackstate.cpp" "$ROOT/processing/stack/uLiveStackState.cpp" $LIBS -o "$OUT/stackstate_seed"
mkdir -p "$OUT/corpus"
"$OUT/stackstate_seed" "$OUT/corpus"
echo "built $OUT/fuzz_stackstate"
