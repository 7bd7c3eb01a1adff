#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: the plain
# build, the whole suite under AddressSanitizer with UndefinedBehaviorSanitizer,
# the thread and signal tests under ThreadSanitizer, one agent run under
# valgrind memcheck, and each fuzz target for a short bounded time. Any
# sanitizer report, from the tests or from an agent they start, fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
jobs=$(nproc 2>/dev/null || echo 2)
ctest_jobs=2

step() { printf '\n=== %s\n' "$*"; }

# Sanitizer reports from every process go to files here, so that reports from
# agents that a test started (and whose stderr it may not read) are seen too.
reports=$(mktemp -d)
trap 'rm -rf "$reports" "$reports.plain"' EXIT
check_reports() {
    if compgen -G "$reports/*" >/dev/null; then
        echo "sanitizer reports ($1):" >&2
        cat "$reports"/* >&2
        exit 1
    fi
}

step "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_WERROR=ON
cmake --build build -j "$jobs"

step "tests"
(cd build && ctest --output-on-failure -j "$ctest_jobs" --timeout 300) | tee "$reports.plain"

step "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_WERROR=ON -DZEB_BENCH=OFF \
    -DZEB_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
(
    cd build-asan
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:log_path=$reports/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    ctest --output-on-failure -j "$ctest_jobs" --timeout 300
)
check_reports "address,undefined"

step "thread and signal tests under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEB_WERROR=ON -DZEB_BENCH=OFF \
    -DZEB_SANITIZE=thread
cmake --build build-tsan -j "$jobs"
(
    cd build-tsan
    export TSAN_OPTIONS="halt_on_error=1:log_path=$reports/tsan"
    ctest --output-on-failure -j "$ctest_jobs" --timeout 300 \
        -R '^(agent_|monitor_thread|stop_|child|conn_table|zeb_listen_)'
)
check_reports "thread"

step "one agent run under valgrind memcheck"
ZEB_VALGRIND=1 build/zeb_tests --gtest_filter='valgrind*'

if [[ -x fuzz/run.sh ]]; then
    step "fuzz targets, briefly"
    bash fuzz/run.sh "${ZEB_FUZZ_SECONDS:-20}"
fi

step "all tests passed"
total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$reports.plain" | tail -1)
skipped=$(grep -c '(Skipped)' "$reports.plain" || true)
echo "$((total - skipped)) passed, 0 failed, $skipped skipped"
