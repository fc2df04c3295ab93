#!/usr/bin/env bash
# Installs what is missing, builds, and starts ZorvCapture on its built-in simulator camera.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/deps.sh

BUILD_DIR=${ZORV_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)"

exe="$BUILD_DIR/programs/ZorvCapture"
if [ ! -x "$exe" ]; then
    echo "ZorvCapture is not part of the build yet: its main window has not been written." >&2
    echo "The libraries and their tests are built; run ./test.sh to exercise them." >&2
    exit 1
fi
exec "$exe" -connect sim "$@"
