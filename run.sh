#!/usr/bin/env bash
# Installs what is missing, builds every program of the suite (ZorvCapture, the sky simulator
# ZorvRidAro that Devices > Sky simulator starts, the solver and the files beside them) and starts
# ZorvCapture on its built-in simulator camera.
# Further arguments go to the program (for example a second "-connect simcolor").
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/deps.sh

BUILD_DIR=${ZORV_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)" --target zorv_programs

for program in ZorvCapture ZorvRidAro; do
    if [ ! -x "$BUILD_DIR/programs/$program" ]; then
        echo "$program was not built; see the build output above." >&2
        exit 1
    fi
done
exe="$BUILD_DIR/programs/ZorvCapture"
exec "$exe" -connect sim "$@"
