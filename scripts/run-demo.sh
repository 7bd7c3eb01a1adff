#!/usr/bin/env bash
# The demo behind `make run`: zeb-listen on loopback and the agent pointed at
# it, with short intervals, so that every kind of packet shows up decoded
# within seconds. Ctrl-C stops the agent first (its shutdown notice is still
# shown), then the listener.
# Usage: scripts/run-demo.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: run-demo.sh BUILD_DIR}
zeb=$build/zeb
listen=$build/zeb-listen
for bin in "$zeb" "$listen"; do
    if [[ ! -x $bin ]]; then
        echo "run-demo: $bin is missing; build first (make build)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zeb-demo-XXXXXX")
listen_pid=
agent_pid=

stop() {
    trap - INT TERM EXIT
    if [[ -n $agent_pid ]]; then
        kill -TERM "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    if [[ -n $listen_pid ]]; then
        kill -TERM "$listen_pid" 2>/dev/null || true
        wait "$listen_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap stop EXIT
trap 'echo; exit 0' INT TERM

# Both run in sessions of their own, so Ctrl-C reaches only this script,
# which then stops them in order.
# Port 0: a free port, whatever else runs here; the listener names it.
setsid "$listen" -l 127.0.0.1 -p 0 --cmd 'uptime' 2>"$work/listen.err" &
listen_pid=$!
port=
for _ in $(seq 50); do
    port=$(sed -n 's/.*listening on .* port \([0-9]*\).*/\1/p' "$work/listen.err")
    [[ -n $port ]] && break
    if ! kill -0 "$listen_pid" 2>/dev/null; then break; fi
    sleep 0.1
done
if [[ -z $port ]]; then
    cat "$work/listen.err" >&2
    echo "run-demo: zeb-listen did not start" >&2
    exit 1
fi

# One check command in the plug-in convention, and check_load when the
# monitoring plug-ins are installed.
checks='{"name": "demo", "command": "echo \"DEMO OK - checks report like this|answer=42;50;60;0;100\""}'
check_load=/usr/lib/nagios/plugins/check_load
if [[ -x $check_load ]]; then
    checks+=", {\"name\": \"load\", \"command\": \"$check_load -w 8,6,4 -c 16,12,8\"}"
fi
cat >"$work/zeb.json" <<EOF
{
    "hb_port": $port,
    "interval": 5,
    "owner": "demo",
    "plugins": {
        "cpu_monitor": {"interval": 5},
        "memory_monitor": {"interval": 5},
        "disk_monitor": {"interval": 5},
        "network_monitor": {"interval": 5},
        "ping_monitor": {"interval": 10, "count": 1, "timeout": 1, "hosts": ["127.0.0.1"]},
        "nagios_runner": {"interval": 10, "commands": [$checks]}
    }
}
EOF

echo "zeb-listen on 127.0.0.1 port $port; agent 'demo' reporting every 5 s. Ctrl-C stops both."
echo "Each line: time, source, type, agent, then the packet's pairs."
echo
# -b: boot notice now, shutdown notice at Ctrl-C.
setsid "$zeb" -b -c "$work/zeb.json" -n demo 127.0.0.1 &
agent_pid=$!

# Until Ctrl-C, or until one of them ends on its own.
wait -n "$listen_pid" "$agent_pid" || true
