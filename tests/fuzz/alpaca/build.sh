#!/usr/bin/env bash
# Builds the Alpaca fuzz targets with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# into build-fuzz-alpaca/ beside the sources. Only the units the client needs are compiled, all
# with the sanitizers: the Alpaca client, the core units it uses and the raw test server.
# Usage: tests/fuzz/alpaca/build.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
OUT="$ROOT/build-fuzz-alpaca"
mkdir -p "$OUT"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
INC="-I$ROOT/core -I$ROOT/drivers -I$ROOT/tests/common"
# The texts stay English: the catalogue table is generated empty.
cmake -DOUT="$OUT/NoCatalogues.cpp" -DFILES="" -P "$ROOT/core/EmbedCatalogues.cmake"
CORE="$OUT/NoCatalogues.cpp"
for u in uCommon uTranslate uAppPaths uIniFiles; do CORE="$CORE $ROOT/core/$u.cpp"; done
FLAGS="-std=c++20 -g -O1 -DZORV_VERSION=\"fuzz\" -fsanitize=fuzzer $SAN $INC"
LIBS="-lfmt -lpthread"
clang++ $FLAGS "$ROOT/tests/fuzz/alpaca/fuzz_alpaca_decoders.cpp" "$ROOT/drivers/alpaca/uAlpacaClient.cpp" $CORE \
    $LIBS -o "$OUT/fuzz_alpaca_decoders"
clang++ $FLAGS $(pkg-config --cflags cpp-httplib) "$ROOT/tests/fuzz/alpaca/fuzz_alpaca_exchange.cpp" \
    "$ROOT/drivers/alpaca/uAlpacaClient.cpp" "$ROOT/tests/common/AlpacaTestServer.cpp" $CORE \
    $LIBS $(pkg-config --libs cpp-httplib) -o "$OUT/fuzz_alpaca_exchange"
echo "built $OUT/fuzz_alpaca_decoders and $OUT/fuzz_alpaca_exchange"
