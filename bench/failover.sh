#!/usr/bin/env bash
# Failover between content servers: one `korvo update` of an application
# that two content servers hold, while the first one, the one every client
# tries first, dies (SIGKILL) or falls silent (SIGSTOP: its connections stay
# open and nothing more comes) in the middle of the download. The content
# servers run in a korvo-netd each (the directory, config server,
# content-server directory and public content server in a third) behind one
# bench/LatencyRelay (BENCH_DELAY_MS each way, BENCH_RATE_MBIT shared by
# both servers), so that the update lasts long enough for the signal to land
# while blocks flow; the content-server directory lists the relay's ports
# (AnnouncedAddress). The signal comes at BENCH_SIGNAL_AT (default 0.5) of
# the clean update's time, measured first.
#
# Each case is run with the client's NetworkConnectTimeoutSeconds and
# NetworkNoProgressTimeoutSeconds at their defaults (not set: 10 and 60) and
# at BENCH_LOW_TIMEOUT seconds (default 2): the clean update and the update
# with the kill, BENCH_ROUNDS times each (default 3; medians shown), and the
# update with the stop once (the timeout it waits out dwarfs the noise).
# Prints the times, the ratio with / without, the extra time, and the
# failover time: from the signal to the second server's open-storage request
# (its request log, polled every 2 ms). Each run installs into a new folder
# with a new registry, so the client's list of servers starts with the first
# one; every tree is compared byte for byte with the published one (a
# difference, or a failed update, stops the script with status 1). The
# killed or stopped server is started anew after each run. The connect
# timeout has nothing to end here: the relay, like the kernel of a stopped
# server, accepts every connect; it counts for a machine that is gone.
# Nothing is asserted.
#
# Health checks (korvo-netd builds that have them: the directories leave out
# a server that stopped answering): the first line of the output says
# whether this korvo-netd has them, and a run during which the
# content-server directory logged the first server down says so. They
# change nothing for this client, whose list of servers was fetched before
# the signal; before each run the script waits until the restarted server
# is listed again.
#
# Usage: bench/failover.sh [BUILD_DIR]   (needs korvo, korvo-netd, the library and LatencyRelay)
#   BENCH_MIB (default 32), BENCH_FILES (default 8), BENCH_SEED (default 1):
#   the tree; BENCH_RATE_MBIT (default 40), BENCH_DELAY_MS (default 5): the
#   relay; BENCH_LOW_TIMEOUT (default 2), BENCH_SIGNAL_AT (default 0.5),
#   BENCH_ROUNDS (default 3).
# About two minutes with the defaults (the stop with default timeouts waits
# out the 60 s no-progress timeout).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
mib=${BENCH_MIB:-32}
files=${BENCH_FILES:-8}
seed=${BENCH_SEED:-1}
rate=${BENCH_RATE_MBIT:-40}
delay=${BENCH_DELAY_MS:-5}
low=${BENCH_LOW_TIMEOUT:-2}
signal_at=${BENCH_SIGNAL_AT:-0.5}
rounds=${BENCH_ROUNDS:-3}
needs_rsync=0
source "$here/bench/peer_setup.sh"
relay=$build/bench/LatencyRelay
[ -x "$relay" ] || { echo "$relay is missing: build the LatencyRelay target first" >&2; exit 2; }

if grep -q HealthCheckIntervalMs "$bin/korvo-netd"; then health=yes; else health=no; fi
echo "korvo-netd health checks: $health"

make_tree "$work/src" "$files" "$mib" "$seed"
echo "tree: $files files, $(du -sm "$work/src" | cut -f1) MiB; relay $delay ms each way, $rate Mbit/s"

# The relay listens first, so its ports can be announced.
cs_port=("" "$(free_port)" "$(free_port)")
"$relay" --forward "0:${cs_port[1]}" --forward "0:${cs_port[2]}" --delay-ms "$delay" --rate-mbit "$rate" \
    --ports-file "$work/relay.ports" >"$work/relay.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -f "$work/relay.ports" ] && break; sleep 0.05; done
[ -f "$work/relay.ports" ] || { cat "$work/relay.out" >&2; exit 1; }
mapfile -t relay_port <"$work/relay.ports"

net=$work/net
# Every client starts on cs-1, the server that is killed or stopped (the
# content-server directory would otherwise spread them over both).
network_cfg "$net" "ContentServerRotation=0" \
    "ContentServer.1 CellId=1 Port=${cs_port[1]} AnnouncedAddress=127.0.0.1:${relay_port[0]}" \
    "ContentServer.2 CellId=1 Port=${cs_port[2]} AnnouncedAddress=127.0.0.1:${relay_port[1]}"
publish_app "$net" 300 "$work/src"
serve_roles "$net" "$net/front" directory,config,csds,public-content
# The shell forgets the first server's process, so that its death by a
# signal is not reported as a job's; cleanup still ends it.
serve_victim() { serve_roles "$net" "$net/cs-1" cs-1; victim=$served_pid; disown "$victim"; }
serve_victim
serve_roles "$net" "$net/cs-2" cs-2

# Client settings: the network's, with the timeouts (none: the defaults).
cp "$net/front/Korvo.cfg" "$work/default.cfg"
{ cat "$net/front/Korvo.cfg"
  printf 'NetworkConnectTimeoutSeconds=%s\nNetworkNoProgressTimeoutSeconds=%s\n' "$low" "$low"; } >"$work/low.cfg"

log_lines() { wc -l <"$1"; }
# sent LOG FROM: file-block bytes in LOG's lines after line FROM, in MiB.
sent() {
    tail -n +"$(($2 + 1))" "$1" | { grep -o 'command=7 .*bytes=[0-9]*' || true; } | sed 's/.*bytes=//' |
        awk '{s += $1} END {printf "%.1f", s / 1048576}'
}

# health_state: the last health line the content-server directory logged
# for the first server (up, down, or nothing without health checks).
health_state() {
    { grep -o "health 127.0.0.1:${relay_port[0]} content-server [a-z]*" "$net/front.log" || true; } | tail -n 1 |
        awk '{print $4}'
}

# update CONFIG [SIGNAL]: one update into a new folder, SIGNAL (KILL or STOP)
# sent to the first content server at signal_ms; sets wall and failover (ms
# from the signal to the second server's open-storage request, -1: not seen
# or no signal), blocks (what each server sent) and left_out (a note when
# health checks left the first server out meanwhile). Restarts that server
# after a signal.
runs=0
update() {
    local config=$1 signal=${2:-} dir=$work/run-$runs
    runs=$((runs + 1))
    # With health checks a restarted server is listed again after its next good check.
    local _
    for _ in $(seq 1 400); do [ "$(health_state)" != down ] && break; sleep 0.05; done
    local cs1_from cs2_from front_from seen args=()
    cs1_from=$(log_lines "$net/cs-1.log"); cs2_from=$(log_lines "$net/cs-2.log")
    front_from=$(log_lines "$net/front.log")
    [ -z "$signal" ] || args=(--signal "$signal:$victim:$signal_ms" --after-signal "$net/cs-2.log:command=9")
    read -r wall failed _ _ _ seen < <(python3 "$here/bench/run_clients.py" --dir "$dir" "${args[@]}" \
        --env "KORVO_CLIENT_CONFIG_FILE=$config" --env "KorvoInstallPath=$dir/0/reg" \
        --env "XDG_RUNTIME_DIR=$runtime/$runs" --env "KORVO_USER_REGISTRY=$dir/0/user.blob" \
        --env "KORVO_MACHINE_REGISTRY=$dir/0/machine.blob" --mkdir "$dir/0/reg" --mkdir "$runtime/$runs" \
        -- "$bin/korvo" update 300 "$dir/0/app")
    [ "$failed" = 0 ] || { echo "FAILED: the update with ${signal:-no signal} failed" >&2; exit 1; }
    same_or_die "$work/src" "$dir/0/app" "the update with ${signal:-no signal}"
    failover=-1
    [ -z "$signal" ] || [ "$seen" -lt 0 ] || failover=$((seen - signal_ms))
    blocks="file blocks logged: cs-1 $(sent "$net/cs-1.log" "$cs1_from") MiB, cs-2 $(sent "$net/cs-2.log" "$cs2_from") MiB"
    left_out=
    if [ -n "$signal" ]; then
        kill -CONT "$victim" 2>/dev/null || true
        kill -KILL "$victim" 2>/dev/null || true
        while kill -0 "$victim" 2>/dev/null; do sleep 0.01; done
        if tail -n +"$((front_from + 1))" "$net/front.log" | grep -q "health 127.0.0.1:${relay_port[0]} content-server down"; then
            left_out="; health checks left cs-1 out during the run"
        fi
        serve_victim
    fi
    rm -rf "$dir" "${runtime:?}/$runs"
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# rounds N CONFIG [SIGNAL]: N updates; sets wall and failover to their
# medians, and detail to the last one's server bytes and note.
rounds() {
    local n=$1 walls=() failovers=() _; shift
    for _ in $(seq 1 "$n"); do update "$@"; walls+=("$wall"); failovers+=("$failover"); done
    wall=$(median "${walls[@]}"); failover=$(median "${failovers[@]}")
    detail="$blocks$left_out"
    [ "$n" = 1 ] || detail="median of $n; $detail"
}

echo "failover: from the signal to the second server's open-storage request"
for timeouts in default low; do
    config=$work/$timeouts.cfg
    if [ "$timeouts" = default ]; then echo "client timeouts at their defaults (connect 10 s, no progress 60 s):"
    else echo "client timeouts at $low s (NetworkConnectTimeoutSeconds, NetworkNoProgressTimeoutSeconds):"; fi
    rounds "$rounds" "$config"; clean=$wall
    signal_ms=$(awk "BEGIN {printf \"%d\", $clean * $signal_at}")
    echo "  clean update: $clean ms ($detail)"
    for signal in KILL STOP; do
        # A stop with long timeouts waits them out: one round is enough to show it.
        if [ "$signal" = STOP ]; then rounds 1 "$config" STOP; what="stopped (SIGSTOP)"
        else rounds "$rounds" "$config" KILL; what="killed (SIGKILL)"; fi
        printf '  %s at %d ms: %d ms, ratio %s, extra %d ms, failover %s (%s)\n' "$what" "$signal_ms" "$wall" \
            "$(ratio "$wall" "$clean")" $((wall - clean)) \
            "$([ "$failover" -ge 0 ] && echo "$failover ms" || echo "not seen")" "$detail"
    done
done
