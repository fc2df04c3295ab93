#!/usr/bin/env bash
# Builds the fuzz targets of the given folders among media, ini and po in the shared clang tree
# build-fuzz/. Usage: tests/fuzz/build-core.sh media ini po
set -euo pipefail
targets=()
for folder in "$@"; do targets+=("fuzz_$folder"); done
exec "$(dirname "${BASH_SOURCE[0]}")/build.sh" "${targets[@]}"
