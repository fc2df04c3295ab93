#!/usr/bin/env bash
# Installs what is missing, builds ZorvCapture and starts it on its built-in simulator camera.
# Further arguments go to the program (for example a second "-connect simcolor").
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/deps.sh

BUILD_DIR=${ZORV_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)" --target ZorvCapture

exe="$BUILD_DIR/programs/ZorvCapture"
if [ ! -x "$exe" ]; then
    echo "ZorvCapture was not built; see the build output above." >&2
    exit 1
fi
exec "$exe" -connect sim "$@"
