#!/usr/bin/env bash
# Builds this folder's fuzz targets in the shared clang tree build-fuzz/:
#   fuzz_fits fuzz_xisf fuzz_pictures fuzz_camera_raw (and its seed writer camera_raw_seed)
# tests/fuzz/README.md tells how to seed and run them (tests/fuzz/run.sh).
exec "$(dirname "${BASH_SOURCE[0]}")/../build.sh" fuzz_fits fuzz_xisf fuzz_pictures fuzz_camera_raw camera_raw_seed "$@"
