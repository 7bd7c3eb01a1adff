#!/usr/bin/env bash
# The screenshots of zeb-listen's pages in docs/: a receiver on loopback fed
# by four real agents (one with a failing check, one that stops), shot with
# Debian's headless chromium after SECONDS (default 300) so that the
# sparklines have a few minutes to show.
# Usage: scripts/page-screenshots.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=${1:?usage: page-screenshots.sh BUILD_DIR [SECONDS]}
wait_s=${2:-300}
src=$(cd "$(dirname "$0")/.." && pwd)
browser=$(command -v chromium || true)
if [[ -z $browser ]]; then
    echo "page-screenshots: chromium is missing (scripts/setup.sh --test installs it)" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zeb-shots-XXXXXX")
pids=()
stop() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap stop EXIT

"$build/zeb-listen" -p 0 --http 127.0.0.1:0 >/dev/null 2>"$work/listen.err" &
pids+=($!)
for _ in $(seq 50); do
    grep -q "serving /metrics" "$work/listen.err" && break
    sleep 0.1
done
udp=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/listen.err")
http=$(sed -n 's/.*serving \/metrics on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/listen.err")

status="sh $src/tests/fixtures/checks/status.sh"
agent() {  # NAME CHECK-STATUS
    cat >"$work/$1.json" <<EOF
{"hb_port": $udp, "interval": 2,
 "plugins": {"cpu_monitor": {"interval": 5}, "memory_monitor": {"interval": 5},
  "disk_monitor": {"interval": 10, "skip_mounts": ["/mnt/*", "/sys/*"]}, "network_monitor": {"interval": 10},
  "ping_monitor": {"interval": 10, "count": 1, "timeout": 1, "hosts": ["127.0.0.1"]},
  "nagios_runner": {"interval": 10, "commands": [
    {"name": "web", "command": "$status 0"}, {"name": "backup", "command": "$status $2"}]}}}
EOF
    "$build/zeb" -b -c "$work/$1.json" -n "$1" 127.0.0.1 2>/dev/null &
    pids+=($!)
}
agent web-1 0
agent web-2 0
agent db-1 2
agent cache-1 1
sleep 20
# cache-1 stops: its shutdown notice shows it down at once.
kill -TERM "${pids[-1]}"
sleep "$wait_s"

shot() {  # FILE WIDTH HEIGHT PATH
    "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
        --user-data-dir="$work/profile" --window-size="$2,$3" \
        --screenshot="$src/docs/$1" "http://127.0.0.1:$http$4" 2>/dev/null
}
mkdir -p "$src/docs"
shot page-overview.png 1280 420 /
shot page-agent.png 1280 1500 /agent/db-1
shot page-phone.png 390 844 /
echo "page-screenshots: docs/page-overview.png, docs/page-agent.png, docs/page-phone.png"
