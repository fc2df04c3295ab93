#!/usr/bin/env bash
# Builds this folder's fuzz targets in the shared clang tree build-fuzz/:
#   fuzz_capture_settings fuzz_capture_cmdline fuzz_camera_sidecar (and its seed writer camera_sidecar_seed)
# tests/fuzz/README.md tells how to seed and run them (tests/fuzz/run.sh).
exec "$(dirname "${BASH_SOURCE[0]}")/../build.sh" fuzz_capture_settings fuzz_capture_cmdline fuzz_camera_sidecar camera_sidecar_seed "$@"
