#!/usr/bin/env bash
# Footprint of the agent beside collectd doing the same work on this machine:
# CPU, memory, disk, network and load figures and one ping of 127.0.0.1,
# every 10 seconds, then every 2 seconds, then every 2 seconds with five
# check commands (check_dummy 0 ok) that zeb runs itself and collectd runs
# from a shell loop in its exec plugin. Both send what they measure over UDP
# to a receiver on loopback: zeb to zeb-listen, collectd through its network
# plugin to a second zeb-listen (which only counts its datagrams). Last, an
# agent at the default intervals with local file systems only and no checks
# runs under strace for 15 s, which counts the processes it starts (the goal
# is none).
#
# Usage: bench/footprint.sh BUILD_DIR
# Prints, for each run and process, the mean Pss, USS (Private_Clean +
# Private_Dirty: what no sharing moves) and VmRSS, the largest thread count,
# the CPU time per minute of the process's own threads and of its children
# (collectd's exec loop and what it starts included), and the wakeups per
# minute of its own threads (timeslices from schedstat), then the ratios
# against the goals.
# Takes about 220 seconds (per run 5 s warm-up and 60 s of samples;
# FOOTPRINT_SECONDS sets the second; FOOTPRINT_RUNS="10 2 2c" the runs, "2c"
# being the one with checks), plus the install of collectd the first time.
# Needs root for the install and for collectd's ping.
set -euo pipefail

build=${1:?usage: bench/footprint.sh BUILD_DIR}
zeb=$build/zeb
listen=$build/zeb-listen
warmup=5
seconds=${FOOTPRINT_SECONDS:-60}
runs=${FOOTPRINT_RUNS:-10 2 2c}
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
# collectd runs its exec programs as an unprivileged user, who must reach them.
chmod 755 "$tmp"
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
    : >"$tmp/$1.err"  # before the receiver opens it, which it does on its own time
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
# nanoseconds, so that a difference is off by one tick at most. Sums in
# floating point: awk's "%d" stops at 2^31.
threads_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'
}
children_ns() {
    sed 's/.*) //' "/proc/$1/stat" 2>/dev/null |
        awk -v hz="$hz" '{ printf "%.0f", ($14 + $15) * 1e9 / hz }' || echo 0
}
# Timeslices the process's threads have run: each one is a wakeup.
threads_slices() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $3 } END { printf "%.0f", s }'
}
# CPU of everything below $1 that is still running (threads and reaped
# children of each), so that a long-lived child such as collectd's exec loop
# counts before it ends.
live_descendants_ns() {
    local c sum=0
    for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        sum=$(awk -v a="$sum" -v b="$(threads_ns "$c")" -v d="$(children_ns "$c")" \
            -v e="$(live_descendants_ns "$c")" 'BEGIN { printf "%.0f", a + b + d + e }')
    done
    echo "$sum"
}
# Everything the children of $1 have used: reaped and running.
kids_ns() {
    awk -v a="$(children_ns "$1")" -v b="$(live_descendants_ns "$1")" 'BEGIN { printf "%.0f", a + b }'
}
field_kb() {
    awk -v k="$2" '$1 == k { print $2; exit }' "$1" 2>/dev/null || echo 0
}
uss_kb() {
    awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" { s += $2 } END { printf "%.0f", s }' \
        "/proc/$1/smaps_rollup" 2>/dev/null || echo 0
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) print a / b; else print "inf" }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r != "inf" && r <= t) ? "met" : "missed" }'; }

# One side-by-side run with every monitor every $1 seconds; $2 check
# commands beside them (0 or 5).
run_cadence() {
    local interval=$1 nchecks=$2 i p th own kids start elapsed pss_ratio uss_ratio cpu_ratio
    local dir="$tmp/run-$interval-$nchecks"
    mkdir -p "$dir/collectd"
    chmod 755 "$dir"
    start_listener "listen-$interval-$nchecks"
    local zport=$port
    start_listener "collectd-sink-$interval-$nchecks"
    local cport=$port

    # collectd's load plugin has no counterpart section: zeb's CPU report
    # carries the load averages.
    local monitors='"cpu_monitor": {"interval": '$interval'},
  "memory_monitor": {"interval": '$interval'},
  "disk_monitor": {"interval": '$interval'},
  "network_monitor": {"interval": '$interval'},
  "ping_monitor": {"interval": '$interval', "hosts": ["127.0.0.1"], "count": 1, "timeout": 1}'
    local check=/usr/lib/nagios/plugins/check_dummy
    [ -x "$check" ] || check="$dir/check_dummy"
    if [ "$check" = "$dir/check_dummy" ]; then
        printf '#!/bin/sh\necho "OK: $2"\nexit "$1"\n' >"$check"
        chmod 755 "$check"
    fi
    local commands="" exec_conf=""
    if [ "$nchecks" -gt 0 ]; then
        for i in $(seq "$nchecks"); do
            commands+="${commands:+, }{\"name\": \"c$i\", \"command\": \"$check 0 ok\"}"
        done
        commands=',
  "nagios_runner": {"interval": '$interval', "parallel": 1, "commands": ['"$commands"']}'
        # The same checks for collectd: a shell loop in its exec plugin that
        # runs them one after the other and reports each status.
        cat >"$dir/checks.sh" <<LOOP
#!/bin/sh
while :; do
    for i in \$(seq $nchecks); do
        $check 0 ok >/dev/null
        echo "PUTVAL footprint/exec-c\$i/gauge-status interval=$interval N:\$?"
    done
    sleep $interval
done
LOOP
        chmod 755 "$dir/checks.sh"
        exec_conf="LoadPlugin exec
<Plugin exec>
  Exec \"nobody\" \"$dir/checks.sh\"
</Plugin>"
    fi
    printf '{"hb_port": %s, "interval": %s,\n  %s%s}\n' "$zport" "$interval" "$monitors" \
        "$commands" >"$dir/zeb.json"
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
$exec_conf
CONF

    # A copy of the binary, as a machine has one agent: two agents of one file
    # would share its pages and each would show only half of them in its Pss.
    cp "$zeb" "$dir/zeb"
    "$dir/zeb" -c "$dir/zeb.json" -n footprint 127.0.0.1 2>"$dir/zeb.err" &
    local zeb_pid=$!
    pids+=("$zeb_pid")
    /usr/sbin/collectd -f -C "$dir/collectd.conf" >"$dir/collectd.out" 2>&1 &
    local collectd_pid=$!
    pids+=("$collectd_pid")

    local names=(zeb collectd)
    local procs=("$zeb_pid" "$collectd_pid")

    sleep "$warmup"
    for p in "${procs[@]}"; do
        kill -0 "$p" 2>/dev/null || {
            echo "footprint: process $p ended early" >&2
            tail "$dir"/*.err "$dir/collectd.out" >&2
            exit 1
        }
    done

    local -A own0 kids0 slices0 pss uss rss threads cpu_min wakeups
    for i in "${!procs[@]}"; do
        own0[$i]=$(threads_ns "${procs[$i]}")
        kids0[$i]=$(kids_ns "${procs[$i]}")
        slices0[$i]=$(threads_slices "${procs[$i]}")
        pss[$i]=0 uss[$i]=0 rss[$i]=0 threads[$i]=0
    done
    start=$(date +%s.%N)
    for _ in $(seq "$seconds"); do
        for i in "${!procs[@]}"; do
            p=${procs[$i]}
            pss[$i]=$((pss[$i] + $(field_kb "/proc/$p/smaps_rollup" Pss:)))
            uss[$i]=$((uss[$i] + $(uss_kb "$p")))
            rss[$i]=$((rss[$i] + $(field_kb "/proc/$p/status" VmRSS:)))
            th=$(field_kb "/proc/$p/status" Threads:)
            [ "$th" -gt "${threads[$i]}" ] && threads[$i]=$th
        done
        sleep 1
    done
    elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    per_min() { awk -v n="$1" -v e="$elapsed" 'BEGIN { print n / 1e6 * 60 / e }'; }
    count_min() { awk -v n="$1" -v e="$elapsed" 'BEGIN { printf "%.0f", n * 60 / e }'; }

    local label="every $interval s"
    [ "$nchecks" -gt 0 ] && label+=", $nchecks checks"
    printf '\n%s:\n%-9s %7s %7s %9s %7s %9s   %s\n' "$label" process "Pss kB" "USS kB" \
        "VmRSS kB" threads "wakeups/min" "CPU ms/min: own threads + children = sum"
    for i in "${!procs[@]}"; do
        p=${procs[$i]}
        own=$(awk -v a="$(threads_ns "$p")" -v b="${own0[$i]}" 'BEGIN { printf "%.0f", a - b }')
        kids=$(awk -v a="$(kids_ns "$p")" -v b="${kids0[$i]}" 'BEGIN { printf "%.0f", a - b }')
        wakeups[$i]=$(count_min $(($(threads_slices "$p") - slices0[$i])))
        cpu_min[$i]=$(per_min "$(awk -v a="$own" -v b="$kids" 'BEGIN { printf "%.0f", a + b }')")
        pss[$i]=$((pss[$i] / seconds))
        uss[$i]=$((uss[$i] / seconds))
        rss[$i]=$((rss[$i] / seconds))
        printf '%-9s %7d %7d %9d %7d %11d   %.1f + %.1f = %.1f\n' "${names[$i]}" "${pss[$i]}" \
            "${uss[$i]}" "${rss[$i]}" "${threads[$i]}" "${wakeups[$i]}" "$(per_min "$own")" \
            "$(per_min "$kids")" "${cpu_min[$i]}"
    done
    stop_run "${procs[@]}"

    pss_ratio=$(ratio "${pss[0]}" "${pss[1]}")
    uss_ratio=$(ratio "${uss[0]}" "${uss[1]}")
    cpu_ratio=$(ratio "${cpu_min[0]}" "${cpu_min[1]}")
    if [ "$interval" -le 2 ]; then
        local cpu_goal=0.25
        [ "$nchecks" -gt 0 ] && cpu_goal=0.8
        printf 'zeb / collectd: Pss %.2f (goal at most 0.50: %s), USS %.2f, CPU %.2f (goal at most %s: %s)\n' \
            "$pss_ratio" "$(verdict "$pss_ratio" 0.50)" "$uss_ratio" "$cpu_ratio" "$cpu_goal" \
            "$(verdict "$cpu_ratio" "$cpu_goal")"
        if [ "$nchecks" -eq 0 ]; then
            printf 'zeb USS %d kB (goal at most 800 kB: %s)\n' "${uss[0]}" \
                "$(verdict "${uss[0]}" 800)"
        fi
    else
        printf 'zeb / collectd: Pss %.2f, USS %.2f, CPU %.2f\n' "$pss_ratio" "$uss_ratio" "$cpu_ratio"
    fi
    printf 'sampled %d times over %.1f s after a %d s warm-up; Pss, USS and VmRSS are means, threads the largest count\n' \
        "$seconds" "$elapsed" "$warmup"
    # The same work was done: reports from the agent, datagrams from collectd.
    echo "reports from the agent: $(grep -o '"plugin":"[a-z_]*"' "$tmp/listen-$interval-$nchecks.out" |
        sort | uniq -c | tr -s ' \n' ' ')"
    echo "collectd datagrams received: $(wc -l <"$tmp/collectd-sink-$interval-$nchecks.out")"
}

for r in $runs; do
    case $r in
    *c) run_cadence "${r%c}" 5 ;;
    *) run_cadence "$r" 0 ;;
    esac
done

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
