#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/build.sh, into $ZEB_FUZZ_BUILD, default
# build-fuzz) and runs every target (or the ones named) for SECONDS each on a
# copy of its seed corpus. A crash, hang or sanitizer report fails the target
# and leaves the input that caused it in the build folder's artifacts/; the
# others still run. Ends with the count, and fails when any target failed.
#   fuzz/run.sh SECONDS [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
build=${ZEB_FUZZ_BUILD:-build-fuzz}
mkdir -p "$build"
# The build's output only when it fails: the run's lines are what matter here.
if ! bash fuzz/build.sh "$build" >"$build/fuzz-build.log" 2>&1; then
    tail -60 "$build/fuzz-build.log"
    echo "fuzz: the build failed (whole log: $build/fuzz-build.log)"
    exit 1
fi
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for t in fuzz/fuzz_*.cpp; do targets+=("$(basename "$t" .cpp)"); done
fi
mkdir -p "$build/artifacts"
passed=0
failed=0
for name in "${targets[@]}"; do
    work=$(mktemp -d)
    seeds=fuzz/corpus/${name#fuzz_}
    [[ -d "$seeds" ]] && cp -r "$seeds"/. "$work"/
    printf '%-22s ' "$name"
    if "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$work" \
        >"$work.log" 2>&1; then
        runs=$(grep -m1 'stat::number_of_executed_units' "$work.log" | awk '{print $2}')
        echo "ok: $runs executions in ${seconds}s"
        passed=$((passed + 1))
    else
        echo "FAILED"
        tail -60 "$work.log"
        failed=$((failed + 1))
    fi
    rm -rf "$work" "$work.log"
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
