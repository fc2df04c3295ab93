#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/deps.sh

BUILD_DIR=${ZORV_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)"

status=0
# Every user text must have its Czech, German and Spanish entry, in ZorvCapture's catalogues and
# in the ones the build made for the other programs.
bash scripts/check-translations --build "$BUILD_DIR" || status=1

# Under this script a missing oracle (astropy, indiserver, ...) fails its test instead of skipping it.
export ZORV_REQUIRE_ORACLES=1
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@") || status=1

# The benchmarks' own tree (Release, tests off, as ./bench.sh configures it) must keep building;
# only the benchmark programs and what they link are built, nothing is timed.
if [ "${ZORV_SKIP_BENCH_BUILD:-0}" != "1" ]; then
    BENCH_DIR=${ZORV_BENCH_DIR:-build-bench}
    { bash scripts/bench-configure.sh "$BENCH_DIR" >/dev/null &&
        cmake --build "$BENCH_DIR" -j "$(nproc)" --target zorv_benches; } || status=1
fi

# The worker threads once more under ThreadSanitizer (a tree of its own).
if [ "${ZORV_SKIP_TSAN:-0}" != "1" ]; then
    bash scripts/tsan-workers.sh || status=1
fi
# Every fuzz target built with clang and run a few seconds on its seeds and earlier findings,
# so that no target rots (a tree of its own; the long runs are tests/fuzz/README.md's).
if [ "${ZORV_SKIP_FUZZ:-0}" != "1" ]; then
    jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
    tmp=/tmp
    [ -d /dev/shm ] && [ -w /dev/shm ] && tmp=/dev/shm
    { ZORV_FUZZ_JOBS="$(nproc)" bash tests/fuzz/build.sh &&
        TMPDIR="$tmp" ZORV_FUZZ_PARALLEL="$jobs" bash tests/fuzz/run.sh 4; } || status=1
fi
exit $status
