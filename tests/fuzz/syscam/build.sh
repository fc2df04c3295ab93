#!/usr/bin/env bash
# Builds this folder's fuzz targets in the shared clang tree build-fuzz/:
#   fuzz_v4l2_frames
# tests/fuzz/README.md tells how to seed and run them (tests/fuzz/run.sh).
exec "$(dirname "${BASH_SOURCE[0]}")/../build.sh" fuzz_v4l2_frames "$@"
