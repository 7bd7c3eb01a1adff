#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: the plain
# build, the whole suite under AddressSanitizer with UndefinedBehaviorSanitizer,
# the thread and signal tests under ThreadSanitizer, one agent run under
# valgrind memcheck, and each fuzz target for a short bounded time. Any
# sanitizer report, from the tests or from an agent they start, fails it.
# Each stage ends with its count and, when something failed, the names of
# what failed and the log that holds their output; the counts of the stages
# run come again at the end, also when one failed.
#   [BUILD=build] [JOBS=N] [ZEB_FUZZ_SECONDS=20] scripts/test.sh
# BUILD is the plain build's folder; the others are BUILD-asan, BUILD-tsan
# and BUILD-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
build=${BUILD:-build}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
ctest_jobs=2

stage_start=$SECONDS
step() {
    printf '\n=== %s\n' "$*"
    stage_start=$SECONDS
}

# Sanitizer reports from every process go to files here, so that reports from
# agents that a test started (and whose stderr it may not read) are seen too.
reports=$(mktemp -d)
counts=$reports.counts
: >"$counts"
finish() {
    if [[ -s $counts ]]; then
        step "counts"
        cat "$counts"
    fi
    rm -rf "$reports" "$counts"
}
trap finish EXIT

# Stage $1's count and time, now and in the summary.
count() {
    printf '%-12s %s (%d s)\n' "$1:" "$2" $((SECONDS - stage_start)) | tee -a "$counts"
}
# What stage $1 found failed ($2: one name a line) and the log it kept ($3),
# now and in the summary.
failures() {
    local name
    while IFS= read -r name; do
        [[ -n $name ]] && printf '    failed: %s\n' "$name"
    done <<<"$2" | tee -a "$counts"
    printf '    log: %s\n' "$3" | tee -a "$counts"
}
check_reports() {
    if compgen -G "$reports/*" >/dev/null; then
        echo "sanitizer reports ($1):" >&2
        cat "$reports"/* >&2
        count "$1" "sanitizer reports (above)"
        exit 1
    fi
}

# cmake configure and build of folder $2 for stage $1; the remaining
# arguments go to the configure.
run_build() {
    local name=$1 dir=$2
    shift 2
    if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_WERROR=ON "$@" ||
        ! cmake --build "$dir" -j "$jobs"; then
        count "$name" "build failed"
        exit 1
    fi
}

# ctest in folder $2 for stage $1, with the remaining arguments; fails as
# ctest does, after the count and the names of the tests that failed. The
# stage's whole output stays in $2/ctest.log.
run_ctest() {
    local name=$1 dir=$2
    shift 2
    local rc=0 total failed skipped
    local stage_log=$dir/ctest.log
    rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
    (cd "$dir" && ctest --output-on-failure -j "$ctest_jobs" --timeout 300 "$@") 2>&1 |
        tee "$stage_log" || rc=$?
    total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$stage_log" | tail -1)
    failed=$(sed -n 's/.* \([0-9]*\) tests failed out of .*/\1/p' "$stage_log" | tail -1)
    skipped=$(grep -c '(Skipped)' "$stage_log" || true)
    if [[ -z $total ]]; then
        count "$name" "no count from ctest (status $rc)"
    else
        count "$name" "$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
    fi
    if [[ $rc -ne 0 ]]; then
        # "12:suite.test" lines; ctest leaves the file only when a test failed.
        failures "$name" "$(sed 's/^[0-9]*://' "$dir/Testing/Temporary/LastTestsFailed.log" \
            2>/dev/null)" "$stage_log"
    fi
    return "$rc"
}

step "build and tests"
run_build plain "$build"
run_ctest plain "$build"

step "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
run_build asan+ubsan "$build-asan" -DZEB_BENCH=OFF -DZEB_SANITIZE=address,undefined
rc=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
    run_ctest asan+ubsan "$build-asan" || rc=$?
check_reports asan+ubsan
[[ $rc -eq 0 ]] || exit "$rc"

step "thread and signal tests under ThreadSanitizer"
run_build tsan "$build-tsan" -DZEB_BENCH=OFF -DZEB_SANITIZE=thread
rc=0
TSAN_OPTIONS="halt_on_error=1:log_path=$reports/tsan" \
    run_ctest tsan "$build-tsan" -R '^(agent_|monitor_thread|stop_|child|conn_table|zeb_listen_)' ||
    rc=$?
check_reports tsan
[[ $rc -eq 0 ]] || exit "$rc"

step "one agent run under valgrind memcheck"
rc=0
log=$build/valgrind.log
ZEB_VALGRIND=1 "$build/zeb_tests" --gtest_filter='valgrind*' 2>&1 | tee "$log" || rc=$?
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -1)
failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below.*/\1/p' "$log" | tail -1)
skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below.*/\1/p' "$log" | tail -1)
count valgrind "${passed:-0} passed, ${failed:-0} failed, ${skipped:-0} skipped"
if [[ $rc -ne 0 ]]; then
    failures valgrind "$(sed -n 's/^\[  FAILED  \] \([^ ]*\).*/\1/p' "$log" | sort -u)" "$log"
    exit "$rc"
fi

step "fuzz targets, briefly"
rc=0
mkdir -p "$build-fuzz"
log=$build-fuzz/fuzz.log
ZEB_FUZZ_BUILD=$build-fuzz JOBS=$jobs bash fuzz/run.sh "${ZEB_FUZZ_SECONDS:-20}" 2>&1 |
    tee "$log" || rc=$?
line=$(sed -n 's/^fuzz: \([0-9]* passed, [0-9]* failed\)$/\1/p' "$log" | tail -1)
count fuzz "${line:-no count (see above)}${line:+, 0 skipped}"
if [[ $rc -ne 0 ]]; then
    failures fuzz "$(sed -n 's/^\([a-z_0-9]*\) *FAILED$/\1/p' "$log")" "$log"
    exit "$rc"
fi

step "all tests passed"
