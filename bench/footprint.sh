#!/usr/bin/env bash
# Footprint of the agent beside collectd doing the same work on this machine:
# CPU, memory, disk, network and load figures and one ping of 127.0.0.1 every
# 10 seconds. zeb reports to zeb-listen on loopback; collectd writes csv files
# into a temporary folder and listens on nothing. A second agent with one
# check command added runs beside them, for information.
#
# Usage: bench/footprint.sh BUILD_DIR
# Prints, for each process, the mean Pss and VmRSS, the largest thread count
# and the CPU time per minute of the process and its children, then the two
# ratios against the targets.
# Takes about 70 seconds (5 s warm-up, 60 s of samples; FOOTPRINT_SECONDS sets
# the second), plus the install of collectd the first time. Needs root for
# the install and for collectd's ping.
set -euo pipefail

build=${1:?usage: bench/footprint.sh BUILD_DIR}
zeb=$build/zeb
listen=$build/zeb-listen
warmup=5
seconds=${FOOTPRINT_SECONDS:-60}
interval=10
for f in "$zeb" "$listen"; do
    [ -x "$f" ] || { echo "footprint: $f is missing; build the targets zeb and zeb-listen" >&2; exit 1; }
done

if [ ! -x /usr/sbin/collectd ] || ! ldconfig -p | grep -q liboping; then
    echo "footprint: installing collectd-core and liboping0" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends collectd-core liboping0 >/dev/null
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zeb-footprint-XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The receiver picks a free port and names it on standard error.
"$listen" -l 127.0.0.1 -p 0 --json >"$tmp/listen.out" 2>"$tmp/listen.err" &
pids+=($!)
port=
for _ in $(seq 50); do
    port=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\).*/\1/p' "$tmp/listen.err")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "footprint: zeb-listen did not start" >&2; cat "$tmp/listen.err" >&2; exit 1; }

# collectd's load plugin has no counterpart section: zeb's CPU report carries
# the load averages.
monitors='"cpu_monitor": {"interval": '$interval'},
  "memory_monitor": {"interval": '$interval'},
  "disk_monitor": {"interval": '$interval'},
  "network_monitor": {"interval": '$interval'},
  "ping_monitor": {"interval": '$interval', "hosts": ["127.0.0.1"], "count": 1, "timeout": 1}'
check='/usr/lib/nagios/plugins/check_load -w 5,5,5 -c 10,10,10'
[ -x /usr/lib/nagios/plugins/check_load ] || check="echo 'LOAD OK | load1=0.1;5;10;0'"
cat >"$tmp/zeb.json" <<EOF
{"hb_port": $port, "interval": $interval,
  $monitors}
EOF
cat >"$tmp/zeb-check.json" <<EOF
{"hb_port": $port, "interval": $interval,
  $monitors,
  "nagios_runner": {"interval": $interval, "commands": [{"name": "load", "command": "$check"}]}}
EOF

mkdir -p "$tmp/collectd" "$tmp/csv"
cat >"$tmp/collectd.conf" <<EOF
Hostname "footprint"
FQDNLookup false
BaseDir "$tmp/collectd"
PIDFile "$tmp/collectd/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
Interval $interval
LoadPlugin cpu
LoadPlugin memory
LoadPlugin df
LoadPlugin interface
LoadPlugin load
LoadPlugin ping
LoadPlugin csv
<Plugin interface>
  Interface "lo"
  IgnoreSelected true
</Plugin>
<Plugin ping>
  Host "127.0.0.1"
  Interval $interval
</Plugin>
<Plugin csv>
  DataDir "$tmp/csv"
</Plugin>
EOF

"$zeb" -c "$tmp/zeb.json" -n footprint 127.0.0.1 2>"$tmp/zeb.err" &
zeb_pid=$!
pids+=("$zeb_pid")
# A copy of the binary: two agents from one file would share its pages and
# each would show only half of them in its Pss.
cp "$zeb" "$tmp/zeb-check"
"$tmp/zeb-check" -c "$tmp/zeb-check.json" -n footprint-check 127.0.0.1 2>"$tmp/zeb-check.err" &
zeb_check_pid=$!
pids+=("$zeb_check_pid")
/usr/sbin/collectd -f -C "$tmp/collectd.conf" >"$tmp/collectd.out" 2>&1 &
collectd_pid=$!
pids+=("$collectd_pid")

names=(zeb collectd "zeb + 1 check")
procs=("$zeb_pid" "$collectd_pid" "$zeb_check_pid")
hz=$(getconf CLK_TCK)

# CPU time of a process and its reaped children, in clock ticks.
cpu_ticks() {
    sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 + $14 + $15 }'
}
# Finer: its threads' run time in nanoseconds from schedstat, and its reaped
# children's, still in ticks but from a total that the kernel keeps in
# nanoseconds, so that a difference is off by one tick at most.
threads_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'
}
children_ns() {
    sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$hz" '{ printf "%d", ($14 + $15) * 1e9 / hz }'
}
field_kb() {
    awk -v k="$2" '$1 == k { print $2; exit }' "$1" 2>/dev/null || echo 0
}

sleep "$warmup"
for p in "${procs[@]}"; do
    kill -0 "$p" 2>/dev/null || { echo "footprint: process $p ended early" >&2; tail "$tmp"/*.err "$tmp/collectd.out" >&2; exit 1; }
done

declare -A t0 own0 kids0 pss rss threads
for i in "${!procs[@]}"; do
    t0[$i]=$(cpu_ticks "${procs[$i]}")
    own0[$i]=$(threads_ns "${procs[$i]}")
    kids0[$i]=$(children_ns "${procs[$i]}")
    pss[$i]=0 rss[$i]=0 threads[$i]=0
done
start=$(date +%s.%N)
for _ in $(seq "$seconds"); do
    for i in "${!procs[@]}"; do
        p=${procs[$i]}
        pss[$i]=$((pss[$i] + $(field_kb "/proc/$p/smaps_rollup" Pss:)))
        rss[$i]=$((rss[$i] + $(field_kb "/proc/$p/status" VmRSS:)))
        th=$(field_kb "/proc/$p/status" Threads:)
        [ "$th" -gt "${threads[$i]}" ] && threads[$i]=$th
    done
    sleep 1
done
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')

per_min() { awk -v n="$1" -v e="$elapsed" 'BEGIN { print n / 1e6 * 60 / e }'; }
printf '\n%-14s %8s %9s %8s %12s   %s\n' process "Pss kB" "VmRSS kB" threads "ticks ms/min" \
    "finer: own threads + children = sum, ms/min"
declare -A cpu_min
for i in "${!procs[@]}"; do
    p=${procs[$i]}
    ticks=$(($(cpu_ticks "$p") - t0[$i]))
    own=$(($(threads_ns "$p") - own0[$i]))
    kids=$(($(children_ns "$p") - kids0[$i]))
    tick_min=$(per_min $((ticks * 1000000000 / hz)))
    cpu_min[$i]=$(per_min $((own + kids)))
    pss[$i]=$((pss[$i] / seconds))
    rss[$i]=$((rss[$i] / seconds))
    printf '%-14s %8d %9d %8d %12.1f   %.1f + %.1f = %.1f\n' "${names[$i]}" "${pss[$i]}" \
        "${rss[$i]}" "${threads[$i]}" "$tick_min" "$(per_min $own)" "$(per_min $kids)" \
        "${cpu_min[$i]}"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) print a / b; else print "inf" }'; }
pss_ratio=$(ratio "${pss[0]}" "${pss[1]}")
cpu_ratio=$(ratio "${cpu_min[0]}" "${cpu_min[1]}")
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r != "inf" && r <= t) ? "met" : "missed" }'; }
printf '\nzeb / collectd: Pss %.2f (target at most 0.75: %s), CPU per minute %.2f (target at most 0.60: %s)\n' \
    "$pss_ratio" "$(verdict "$pss_ratio" 0.75)" "$cpu_ratio" "$(verdict "$cpu_ratio" 0.60)"
echo "The CPU ratio uses the finer sum: the tick column moves in steps of $((1000 / hz)) ms."
printf 'sampled %d times over %.1f s after a %d s warm-up; Pss and VmRSS are means, threads the largest count\n' \
    "$seconds" "$elapsed" "$warmup"

# The same work was done: reports received from the agents, files written by collectd.
echo "reports from both agents: $(grep -o '"plugin":"[a-z_]*"' "$tmp/listen.out" | sort | uniq -c | tr -s ' \n' ' ')"
echo "collectd csv folders: $(find "$tmp/csv" -mindepth 2 -maxdepth 2 -type d -printf "%f\n" | sed "s/-.*//" | sort -u | tr "\n" " ")"
