#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each on a copy of its
# seed corpus. Fails on the first crash, hang or sanitizer report; the input
# that caused it is left in build-fuzz/artifacts/.
#   fuzz/run.sh SECONDS [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
bash fuzz/build.sh build-fuzz >/dev/null
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for t in fuzz/fuzz_*.cpp; do targets+=("$(basename "$t" .cpp)"); done
fi
mkdir -p build-fuzz/artifacts
for name in "${targets[@]}"; do
    work=$(mktemp -d)
    seeds=fuzz/corpus/${name#fuzz_}
    [[ -d "$seeds" ]] && cp -r "$seeds"/. "$work"/
    printf '%-22s ' "$name"
    if ! build-fuzz/"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$name"- "$work" \
        >"$work.log" 2>&1; then
        echo "FAILED"
        tail -60 "$work.log"
        rm -rf "$work" "$work.log"
        exit 1
    fi
    runs=$(grep -m1 'stat::number_of_executed_units' "$work.log" | awk '{print $2}')
    rate=$(grep -m1 'exec/s' "$work.log" | tail -1 | sed 's/.*exec\/s: \([0-9]*\).*/\1/')
    echo "ok: $runs executions in ${seconds}s"
    rm -rf "$work" "$work.log"
done
