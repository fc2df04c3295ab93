#!/usr/bin/env bash
# Runs the whole CTest suite again and again beside a CPU load, to find the tests that pass only
# on an idle machine. The load is one busy process per processor of the set, and CTest runs
# twice as many tests at once as the set has processors, all pinned to that set.
#
#   scripts/load-test.sh [passes in a row, default 3] [most runs, default 10]
#
# ZORV_BUILD_DIR      the built tree (default build)
# ZORV_LOAD_CPUS      the processors, as taskset -c takes them (default all of them)
# ZORV_LOAD_LOGS      where each run's CTest output goes (default <build>/load-runs/<start time>)
# Extra CTest arguments go in ZORV_LOAD_CTEST_ARGS (e.g. "-L unit").
# Ends with 0 once the runs in a row passed, else 1; every run's failed tests are listed.
set -euo pipefail
cd "$(dirname "$0")/.."

want=${1:-3}
most=${2:-10}
build=${ZORV_BUILD_DIR:-build}
cpus=${ZORV_LOAD_CPUS:-0-$(($(nproc) - 1))}
count=$(taskset -c "$cpus" nproc)
logs=${ZORV_LOAD_LOGS:-$build/load-runs/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$logs"

busy=()
stop_load() {
    for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap stop_load EXIT
for ((i = 0; i < count; i++)); do
    taskset -c "$cpus" sh -c 'while :; do :; done' &
    busy+=($!)
done

# As test.sh runs them: a missing oracle fails its test.
export ZORV_REQUIRE_ORACLES=1
streak=0
for ((run = 1; run <= most && streak < want; run++)); do
    log="$logs/run-$run.log"
    start=$(date +%s)
    # shellcheck disable=SC2086
    if (cd "$build" && taskset -c "$cpus" ctest -j $((2 * count)) --timeout 600 --output-on-failure \
        ${ZORV_LOAD_CTEST_ARGS:-}) >"$log" 2>&1; then
        streak=$((streak + 1))
        result="passed"
    else
        streak=0
        result="failed: $(sed -n '/tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) (\(.*\))$/\1 (\2)/p' "$log" |
            paste -sd, -)"
    fi
    echo "run $run ($(($(date +%s) - start)) s, $count processors $cpus, ctest -j $((2 * count))): $result"
    grep -h "tests passed" "$log" || true
done
[ "$streak" -ge "$want" ]
