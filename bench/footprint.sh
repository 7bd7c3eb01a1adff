#!/usr/bin/env bash
# Footprint of the agent beside collectd doing the same work on this machine:
# CPU, memory, disk, network and load figures and one ping of 127.0.0.1,
# first every 10 seconds, then every 2 seconds. Both send what they measure
# over UDP to a receiver on loopback: zeb to zeb-listen, collectd through its
# network plugin to a second zeb-listen (which only counts its datagrams). A
# second agent with one check command added runs beside them, for
# information. Last, an agent at the default intervals with local file
# systems only and no checks runs under strace for 15 s, which counts the
# processes it starts (the goal is none).
#
# Usage: bench/footprint.sh BUILD_DIR
# Prints, for each cadence and process, the mean Pss and VmRSS, the largest
# thread count and the CPU time per minute of the process's own threads and
# of its children, then the two ratios against the targets.
# Takes about 150 seconds (per cadence 5 s warm-up and 60 s of samples;
# FOOTPRINT_SECONDS sets the second; FOOTPRINT_CADENCES="10 2" the
# cadences), plus the install of collectd the first time. Needs root for the
# install and for collectd's ping.
set -euo pipefail

build=${1:?usage: bench/footprint.sh BUILD_DIR}
zeb=$build/zeb
listen=$build/zeb-listen
warmup=5
seconds=${FOOTPRINT_SECONDS:-60}
cadences=${FOOTPRINT_CADENCES:-10 2}
for f in "$zeb" "$listen"; do
    [ -x "$f" ] || { echo "footprint: $f is missing; build the targets zeb and zeb-listen" >&2; exit 1; }
done

if [ ! -x /usr/sbin/collectd ] || ! ldconfig -p | grep liboping >/dev/null || ! command -v strace >/dev/null; then
    echo "footprint: installing collectd-core, liboping0 and strace" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends collectd-core liboping0 strace >/dev/null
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

# Starts a receiver on a free port; sets $port. $1 names its files.
start_listener() {
    "$listen" -l 127.0.0.1 -p 0 --json >"$tmp/$1.out" 2>"$tmp/$1.err" &
    pids+=($!)
    port=
    for _ in $(seq 50); do
        port=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\).*/\1/p' "$tmp/$1.err")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "footprint: zeb-listen did not start" >&2; cat "$tmp/$1.err" >&2; exit 1; }
}

# Stops the processes of one run.
stop_run() {
    local pid
    for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
    for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

hz=$(getconf CLK_TCK)

# Finer than ticks: the threads' run time in nanoseconds from schedstat, and
# the reaped children's, in ticks but from a total that the kernel keeps in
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) print a / b; else print "inf" }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r != "inf" && r <= t) ? "met" : "missed" }'; }

# One side-by-side run with every monitor every $1 seconds.
run_cadence() {
    local interval=$1 i p th own kids start elapsed pss_ratio cpu_ratio
    local dir="$tmp/run-$interval"
    mkdir -p "$dir/collectd"
    start_listener "listen-$interval"
    local zport=$port
    start_listener "collectd-sink-$interval"
    local cport=$port

    # collectd's load plugin has no counterpart section: zeb's CPU report
    # carries the load averages.
    local monitors='"cpu_monitor": {"interval": '$interval'},
  "memory_monitor": {"interval": '$interval'},
  "disk_monitor": {"interval": '$interval'},
  "network_monitor": {"interval": '$interval'},
  "ping_monitor": {"interval": '$interval', "hosts": ["127.0.0.1"], "count": 1, "timeout": 1}'
    local check='/usr/lib/nagios/plugins/check_load -w 5,5,5 -c 10,10,10'
    [ -x /usr/lib/nagios/plugins/check_load ] || check="echo 'LOAD OK | load1=0.1;5;10;0'"
    printf '{"hb_port": %s, "interval": %s,\n  %s}\n' "$zport" "$interval" "$monitors" \
        >"$dir/zeb.json"
    printf '{"hb_port": %s, "interval": %s,\n  %s,\n  "nagios_runner": {"interval": %s, "commands": [{"name": "load", "command": "%s"}]}}\n' \
        "$zport" "$interval" "$monitors" "$interval" "$check" >"$dir/zeb-check.json"
    cat >"$dir/collectd.conf" <<CONF
Hostname "footprint"
FQDNLookup false
BaseDir "$dir/collectd"
PIDFile "$dir/collectd/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
Interval $interval
LoadPlugin cpu
LoadPlugin memory
LoadPlugin df
LoadPlugin interface
LoadPlugin load
LoadPlugin ping
LoadPlugin network
<Plugin interface>
  Interface "lo"
  IgnoreSelected true
</Plugin>
<Plugin ping>
  Host "127.0.0.1"
  Interval $interval
</Plugin>
<Plugin network>
  Server "127.0.0.1" "$cport"
</Plugin>
CONF

    "$zeb" -c "$dir/zeb.json" -n footprint 127.0.0.1 2>"$dir/zeb.err" &
    local zeb_pid=$!
    pids+=("$zeb_pid")
    # A copy of the binary: two agents from one file would share its pages and
    # each would show only half of them in its Pss.
    cp "$zeb" "$dir/zeb-check"
    "$dir/zeb-check" -c "$dir/zeb-check.json" -n footprint-check 127.0.0.1 2>"$dir/zeb-check.err" &
    local zeb_check_pid=$!
    pids+=("$zeb_check_pid")
    /usr/sbin/collectd -f -C "$dir/collectd.conf" >"$dir/collectd.out" 2>&1 &
    local collectd_pid=$!
    pids+=("$collectd_pid")

    local names=(zeb collectd "zeb + 1 check")
    local procs=("$zeb_pid" "$collectd_pid" "$zeb_check_pid")

    sleep "$warmup"
    for p in "${procs[@]}"; do
        kill -0 "$p" 2>/dev/null || {
            echo "footprint: process $p ended early" >&2
            tail "$dir"/*.err "$dir/collectd.out" >&2
            exit 1
        }
    done

    local -A own0 kids0 pss rss threads cpu_min
    for i in "${!procs[@]}"; do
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

    printf '\nevery %d s:\n%-14s %8s %9s %8s   %s\n' "$interval" process "Pss kB" "VmRSS kB" \
        threads "CPU ms/min: own threads + children = sum"
    for i in "${!procs[@]}"; do
        p=${procs[$i]}
        own=$(($(threads_ns "$p") - own0[$i]))
        kids=$(($(children_ns "$p") - kids0[$i]))
        cpu_min[$i]=$(per_min $((own + kids)))
        pss[$i]=$((pss[$i] / seconds))
        rss[$i]=$((rss[$i] / seconds))
        printf '%-14s %8d %9d %8d   %.1f + %.1f = %.1f\n' "${names[$i]}" "${pss[$i]}" \
            "${rss[$i]}" "${threads[$i]}" "$(per_min $own)" "$(per_min $kids)" "${cpu_min[$i]}"
    done
    stop_run "${procs[@]}"

    pss_ratio=$(ratio "${pss[0]}" "${pss[1]}")
    cpu_ratio=$(ratio "${cpu_min[0]}" "${cpu_min[1]}")
    if [ "$interval" -le 2 ]; then
        printf 'zeb / collectd: Pss %.2f (target at most 0.60: %s), CPU %.2f (target at most 0.50: %s)\n' \
            "$pss_ratio" "$(verdict "$pss_ratio" 0.60)" "$cpu_ratio" "$(verdict "$cpu_ratio" 0.50)"
    else
        printf 'zeb / collectd: Pss %.2f, CPU %.2f\n' "$pss_ratio" "$cpu_ratio"
    fi
    printf 'sampled %d times over %.1f s after a %d s warm-up; Pss and VmRSS are means, threads the largest count\n' \
        "$seconds" "$elapsed" "$warmup"
    # The same work was done: reports from the agents, datagrams from collectd.
    echo "reports from both agents: $(grep -o '"plugin":"[a-z_]*"' "$tmp/listen-$interval.out" |
        sort | uniq -c | tr -s ' \n' ' ')"
    echo "collectd datagrams received: $(wc -l <"$tmp/collectd-sink-$interval.out")"
}

for c in $cadences; do run_cadence "$c"; done

# The default intervals, one ping host, no checks: every monitor runs in the
# first pass, so 15 s show every process the agent would start. Only network
# or FUSE mounts (counted here) may cost a df.
dflt="$tmp/default"
mkdir -p "$dflt"
start_listener listen-default
printf '{"hb_port": %s, "ping_monitor": {"hosts": ["127.0.0.1"]}}\n' "$port" >"$dflt/zeb.json"
remote=$(awk '{ for (i = 1; i <= NF; i++) if ($i == "-") { print $(i + 1); break } }' \
    /proc/self/mountinfo | grep -c -E '^(nfs4?|cifs|smb3|ceph|9p|fuse.*|glusterfs|virtiofs)$' || true)
timeout -s INT 15 strace -f -qq -e trace=execve -o "$dflt/strace" \
    "$zeb" -c "$dflt/zeb.json" -n footprint-default 127.0.0.1 2>"$dflt/zeb.err" || true
started=$(grep -c -E 'execve\(.* = 0$' "$dflt/strace" || true)
started=$((started > 0 ? started - 1 : 0)) # the agent's own start
printf '\ndefault intervals, 15 s: %d processes started (goal: none; network or FUSE mounts here: %d)\n' \
    "$started" "$remote"
