#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/build.sh, into $ZEB_FUZZ_BUILD, default
# build-fuzz) and runs every target (or the ones named) for SECONDS each on a
# copy of its seed corpus, ZEB_FUZZ_PARALLEL of them at a time (default 4, or
# JOBS when lower). A crash, hang or sanitizer report fails the target and
# leaves the input that caused it in the build folder's artifacts/; the others
# still run. Ends with the count, and fails when any target failed.
#   fuzz/run.sh SECONDS [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
build=${ZEB_FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
parallel=${ZEB_FUZZ_PARALLEL:-$((jobs < 4 ? jobs : 4))}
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
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# One target; its line (with the end of its log when it failed) is printed
# whole under a lock, and left as $results/NAME.ok or .failed for the count.
fuzz_one() {
    local name=$1 work out
    work=$(mktemp -d)
    local seeds=fuzz/corpus/${name#fuzz_}
    [[ -d "$seeds" ]] && cp -r "$seeds"/. "$work"/
    # In the background, so that a stop of the run (TERM from below) ends it.
    "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$work" \
        >"$work.log" 2>&1 &
    local pid=$!
    trap 'kill "$pid" 2>/dev/null; wait "$pid"; rm -rf "$work" "$work.log"; exit 1' TERM
    if wait "$pid"; then
        out=$results/$name.ok
        printf '%-22s ok: %s executions in %ss\n' "$name" \
            "$(awk '/stat::number_of_executed_units/ {print $2; exit}' "$work.log")" \
            "$seconds" >"$out"
    else
        out=$results/$name.failed
        { printf '%-22s FAILED\n' "$name"; tail -60 "$work.log"; } >"$out"
    fi
    flock "$results" cat "$out"
    rm -rf "$work" "$work.log"
}

# Background jobs of a script ignore Ctrl-C: a stop is passed on to them.
pids=()
trap 'kill -TERM "${pids[@]}" 2>/dev/null; wait; exit 130' INT TERM
running=0
for name in "${targets[@]}"; do
    if [[ $running -ge $parallel ]]; then
        wait -n || true
        running=$((running - 1))
    fi
    fuzz_one "$name" &
    pids+=($!)
    running=$((running + 1))
done
wait
passed=$(find "$results" -name '*.ok' | wc -l)
failed=$(find "$results" -name '*.failed' | wc -l)
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
