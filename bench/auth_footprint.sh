#!/usr/bin/env bash
# Memory of the agent with and without signed packets: every monitor and a
# ping of 127.0.0.1 every 2 seconds, heartbeats every 2 seconds answered by a
# receiver in Python (which maps no libsodium, and signs its ACKs when the
# agent has a key); 5 s warm-up, then /proc/PID/smaps_rollup every 2 seconds.
#
# Usage: bench/auth_footprint.sh BUILD_DIR [BUILD_DIR_BEFORE]
# Prints the mean Pss, USS (Private_Clean + Private_Dirty) and Rss of the
# agent of BUILD_DIR without and with a key, and of BUILD_DIR_BEFORE's agent
# (a build from before signing, say) without one. About 65 s a run
# (AUTH_FOOTPRINT_SECONDS sets the sampling time).
set -euo pipefail

now=${1:?usage: bench/auth_footprint.sh BUILD_DIR [BUILD_DIR_BEFORE]}
before=${2:-}
seconds=${AUTH_FOOTPRINT_SECONDS:-60}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zeb-auth-footprint-XXXXXX")
# The receivers and agents are this shell's jobs: whatever is left of them
# goes at the exit.
trap 'kill $(jobs -p) 2>/dev/null || true; wait; rm -rf "$tmp"' EXIT

head -c 32 /dev/urandom | base64 >"$tmp/zeb.key"
chmod 600 "$tmp/zeb.key"
cat >"$tmp/receiver.py" <<'PY'
import hashlib, hmac, socket, sys, time, zlib
key = open(sys.argv[1], "rb").read().split(b"\n")[0].rstrip() if len(sys.argv) > 1 else None
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    data, peer = s.recvfrom(70000)
    if data[1:4] != b"HTB":
        continue
    text = b""
    if key:
        text = b"time=%.3f" % time.time()
        text += b";mac=" + hmac.new(key, b"ACK:" + text, hashlib.sha256).hexdigest().encode()
    s.sendto(b"!ACK:" + zlib.compress(text, 6), peer)
PY

# One run: $1 its name, $2 the agent, $3 the key file or "".
run() {
    local name=$1 agent=$2 key=$3 dir="$tmp/$1" port="" auth="" r
    mkdir "$dir"
    # A copy, so that no other process shares the binary's pages.
    cp "$agent" "$dir/zeb"
    python3 "$tmp/receiver.py" ${key:+"$key"} >"$dir/port" &
    for _ in $(seq 50); do
        port=$(head -1 "$dir/port")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "auth_footprint: the receiver did not start" >&2; exit 1; }
    [ -n "$key" ] && auth=", \"auth_key_file\": \"$key\""
    cat >"$dir/zeb.json" <<JSON
{"hb_port": $port, "interval": 2$auth, "plugins": {
 "cpu_monitor": {"interval": 2}, "memory_monitor": {"interval": 2},
 "disk_monitor": {"interval": 2}, "network_monitor": {"interval": 2},
 "ping_monitor": {"interval": 2, "hosts": ["127.0.0.1"], "count": 1, "timeout": 1}}}
JSON
    "$dir/zeb" -v -c "$dir/zeb.json" -n footprint 127.0.0.1 2>"$dir/err" &
    local zpid=$!
    sleep 5
    : >"$dir/samples"
    for _ in $(seq $((seconds / 2))); do
        r=/proc/$zpid/smaps_rollup
        awk '$1 == "Pss:" { p = $2 } $1 == "Rss:" { r = $2 }
             $1 == "Private_Clean:" || $1 == "Private_Dirty:" { u += $2 }
             END { print p, u, r }' "$r" >>"$dir/samples"
        sleep 2
    done
    kill "$zpid"
    if grep -q "ignored:" "$dir/err"; then
        echo "auth_footprint: the agent refused the receiver's packets" >&2
        exit 1
    fi
    awk -v n="$name" '{ p += $1; u += $2; r += $3; k++ }
        END { printf "%-14s Pss %5.0f kB  USS %5.0f kB  Rss %5.0f kB  (%d samples)\n", n, p / k, u / k, r / k, k }' \
        "$dir/samples"
}

uptime
[ -n "$before" ] && run before "$before/zeb" ""
run no-key "$now/zeb" ""
run key "$now/zeb" "$tmp/zeb.key"
uptime
