#!/usr/bin/env bash
# Runs the whole suite of a built tree RUNS times in a row with stress-ng
# loading the processors and writing to /tmp's disk beside it, as a busy
# machine would, and gives each run's counts and time. Stops at the first
# run that fails, unless KEEP_GOING=1. The load ends with the script.
#   [RUNS=3] [KEEP_GOING=0] [CTEST_JOBS=2] scripts/busy-suite.sh [BUILD_DIR] [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
runs=${RUNS:-3}
[[ -x $build/zeb_tests ]] || {
    echo "busy-suite: $build/zeb_tests is not built" >&2
    exit 2
}
command -v stress-ng >/dev/null || {
    echo "busy-suite: stress-ng is not installed (scripts/setup.sh --test installs it)" >&2
    exit 2
}
build=$(cd "$build" && pwd)

# stress-ng's disk workers write their files below the folder they start in.
scratch=$(mktemp -d /tmp/zeb-busy-XXXXXX)
load=(stress-ng --hdd 2 --io 2 --cpu 2 --timeout 0)
(cd "$scratch" && exec "${load[@]}" >"$scratch.log" 2>&1) &
load_pid=$!
stop_load() {
    kill -INT "$load_pid" 2>/dev/null || true
    # stress-ng passes the signal to its workers and waits for them.
    for _ in $(seq 100); do
        kill -0 "$load_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    rm -rf "$scratch" "$scratch.log"
}
trap stop_load EXIT
sleep 2
kill -0 "$load_pid" 2>/dev/null || {
    echo "busy-suite: stress-ng did not start:" >&2
    cat "$scratch.log" >&2
    exit 2
}
echo "load: ${load[*]} (in $scratch)"

rc=0
for run in $(seq "$runs"); do
    log=$build/busy-$run.log
    start=$SECONDS
    run_rc=0
    (cd "$build" && ctest -j "${CTEST_JOBS:-2}" --timeout 300 --output-on-failure "$@") >"$log" 2>&1 ||
        run_rc=$?
    total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
    failed=$(sed -n 's/.* \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -1)
    skipped=$(grep -c '(Skipped)$' "$log" || true)
    if [[ -z $total ]]; then
        counted="no count from ctest (status $run_rc)"
    else
        counted="$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
    fi
    echo "run $run: $counted ($((SECONDS - start)) s, $(uptime | sed 's/.*load/load/'))"
    if [[ $run_rc -ne 0 ]]; then
        rc=$run_rc
        sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - \(.*\)/    failed: \1/p' "$log"
        echo "    log: $log"
        [[ ${KEEP_GOING:-0} == 1 ]] || break
    fi
done
exit "$rc"
