#!/usr/bin/env bash
# Builds the INDI fuzz targets with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# against the clang build of zorv_core that tests/fuzz/build-core.sh makes in build-fuzz-core/; the
# INDI units are compiled into the targets. Usage: tests/fuzz/indi/build.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
OUT="$ROOT/build-fuzz-core"
"$ROOT/tests/fuzz/build-core.sh"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
INDI="$ROOT/drivers/indi"
FLAGS="-std=c++20 -g -O1 -Wno-unknown-warning-option -fsanitize=fuzzer $SAN -I$ROOT/core -I$ROOT/drivers -I$INDI -I$ROOT/tests/fuzz/indi"
LIBS="$OUT/core/libzorv_core.a -lfmt -lz -lpugixml -lpthread"
for t in stream parse client; do
    srcs="$INDI/uIndiXml.cpp"
    [ "$t" = client ] && srcs="$srcs $INDI/uIndiClient.cpp"
    clang++ $FLAGS "$ROOT/tests/fuzz/indi/fuzz_indi_$t.cpp" $srcs $LIBS -o "$OUT/fuzz_indi_$t"
    echo "built $OUT/fuzz_indi_$t"
done
