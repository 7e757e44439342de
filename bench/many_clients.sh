#!/usr/bin/env bash
# Many clients at once: BENCH_CLIENTS `korvo update` processes (default 100)
# start together and install one application from korvo-netd on loopback,
# each into its own folder with its own registry, lock folder (in memory, as
# a session's runtime folder is) and user and machine stores, as if each
# were a machine of its own (processes of one user would choose their
# server one after another under the ticket cache's application lock). The
# directory, config server, content-server directory
# and public content server run in one korvo-netd, each content server in a
# korvo-netd of its own. Cases:
#   one    one content server (ContentServer.1);
#   two    two (ContentServer.1 and .2), the clients as they are: the
#          content-server directory names the servers of a cell in one order
#          to every client, and a client takes the first, so this shows
#          whether the second one gets any of the load;
#   split  two, every second client with PreferredContentServerIDs=2 in its
#          Korvo.cfg (the others 1): the load in halves;
#   rsync  the peer: as many rsync clients at once pulling the same tree
#          from one rsync daemon on loopback.
# Every run ends with one `sync` inside its time (the updates sync their
# file system themselves; rsync does not). Each round runs every case once,
# the peer first (default 3 rounds; the medians are shown), so that other
# work on the machine weighs on all cases alike.
#
# For each case: wall time, throughput (installed bytes of all clients over
# the wall time, MiB/s), the servers' CPU seconds (utime + stime of every
# korvo-netd of the case, or of the rsync daemon and the children it forked,
# from /proc/PID/stat before and after) and that per GiB installed, the
# clients' CPU, the peak memory (VmHWM) of each korvo-netd over all rounds,
# and the file-block bytes each content server sent a round (its request
# log). Every installed tree is compared byte for byte with the published
# one after every run (a difference stops the script with status 1). Last,
# the ratios korvo / rsync of wall time and of server CPU per GiB. Nothing
# is asserted.
#
# Usage: bench/many_clients.sh [BUILD_DIR]
#   BENCH_CLIENTS (default 100), BENCH_MIB (default 16, the tree each client
#   installs), BENCH_FILES (default 8), BENCH_SEED (default 1), BENCH_ROUNDS
#   (default 3); KORVO_BENCH_SESSIONS, KORVO_BENCH_INFLIGHT: the clients'
#   ContentSessionsPerDepot and ContentRequestsInFlight (default: not set).
# About a minute with the defaults on two cores; needs BENCH_CLIENTS
# times BENCH_MIB of free disk, and rsync (installed with apt-get when
# missing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
clients=${BENCH_CLIENTS:-100}
mib=${BENCH_MIB:-16}
files=${BENCH_FILES:-8}
seed=${BENCH_SEED:-1}
rounds=${BENCH_ROUNDS:-3}
source "$here/bench/peer_setup.sh"
hz=$(getconf CLK_TCK)

make_tree "$work/src" "$files" "$mib" "$seed"
bytes=$(tree_bytes "$work/src")
total=$((bytes * clients))
echo "tree: $files files, $(awk "BEGIN {printf \"%.1f\", $bytes / 1048576}") MiB; $clients clients at once, $((total >> 20)) MiB in all"
start_rsyncd "$work/src"
rsync_pid=${pids[-1]}
fratio() { python3 -c "print('%.2f' % ($1 / $2) if $2 > 0 else 'n/a')"; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# check_trees DIR SUBDIR: every client's tree DIR/<i>/SUBDIR is the
# published one; then DIR and the clients' runtime folders go, and the
# writes reach the disk before the next run starts.
check_trees() {
    local i
    for i in $(seq 0 $((clients - 1))); do same_or_die "$work/src" "$1/$i/$2" "client $i"; done
    rm -rf "$1" "${runtime:?}"/*; sync
}

# run_clients DIR COMMAND...: the launcher (bench/run_clients.py) with every
# client's own registry, lock folder (in memory, see peer_setup.sh) and
# stores; sets wall (ms, with a closing sync) and client_cpu (ms). Stops the
# script when a client failed.
run_clients() {
    local dir=$1; shift
    local t; t=$(ms)
    read -r _ failed client_cpu _ _ _ < <(python3 "$here/bench/run_clients.py" --clients "$clients" --dir "$dir" \
        --env "KorvoInstallPath=$dir/{i}/reg" --env "XDG_RUNTIME_DIR=$runtime/{i}" \
        --env "KORVO_USER_REGISTRY=$dir/{i}/user.blob" --env "KORVO_MACHINE_REGISTRY=$dir/{i}/machine.blob" \
        --mkdir "$dir/{i}/reg" --mkdir "$runtime/{i}" -- "$@")
    sync
    wall=$(($(ms) - t))
    [ "$failed" = 0 ] || { echo "FAILED: $failed of $clients clients" >&2; exit 1; }
}

# Per case: the walls (ms), server CPU (ticks) and client CPU (ms) of each
# round, space-separated; the processes whose CPU counts; the label. Per
# case and server process ("CASE:N", N its place in servers): its CPU ticks
# of each round.
declare -A walls server_ticks client_ms servers label process_ticks

# network CASE SERVERS PREFER LABEL: a network root for CASE with SERVERS
# content servers, each in a korvo-netd of its own, and a Korvo.cfg per
# client; PREFER=1 gives every second client PreferredContentServerIDs=2
# (the others 1).
network() {
    local name=$1 count=$2 prefer=$3 net=$work/net-$1 i lines=()
    for i in $(seq 1 "$count"); do lines+=("ContentServer.$i CellId=1 Port=$(free_port)"); done
    network_cfg "$net" "${lines[@]}"
    publish_app "$net" 300 "$work/src"
    serve_roles "$net" "$net/front" directory,config,csds,public-content
    servers[$name]=$served_pid
    for i in $(seq 1 "$count"); do serve_roles "$net" "$net/cs-$i" "cs-$i"; servers[$name]+=" $served_pid"; done
    mkdir -p "$net/cfg"
    for i in $(seq 0 $((clients - 1))); do
        cp "$net/front/Korvo.cfg" "$net/cfg/$i.cfg"
        [ "$prefer" = 0 ] || echo "PreferredContentServerIDs=$((i % count + 1))" >>"$net/cfg/$i.cfg"
    done
    label[$name]=$4
}
network one 1 0 "korvo update, one content server"
network two 2 0 "korvo update, two content servers"
network split 2 1 "korvo update, two content servers, clients split by PreferredContentServerIDs"
servers[rsync]=$rsync_pid
label[rsync]="rsync clients, one rsync daemon"

# measure CASE: one round of CASE, recorded.
measure() {
    local name=$1 before=0 after=0 each=() pid k now
    for pid in ${servers[$name]}; do each+=("$(cpu_ticks "$pid")"); done
    if [ "$name" = rsync ]; then
        run_clients "$work/c" rsync -a "rsync://127.0.0.1:$rsync_port/tree/" "$work/c/{i}/app/"
        # The daemon's children count once it has waited for them.
        for _ in $(seq 1 100); do [ -z "$(ps -o pid= --ppid "$rsync_pid")" ] && break; sleep 0.05; done
    else
        run_clients "$work/c" env "KORVO_CLIENT_CONFIG_FILE=$work/net-$name/cfg/{i}.cfg" \
            "$bin/korvo" update 300 "$work/c/{i}/app"
    fi
    k=0
    for pid in ${servers[$name]}; do
        now=$(cpu_ticks "$pid")
        process_ticks[$name:$k]+=" $((now - each[k]))"
        before=$((before + each[k])); after=$((after + now)); k=$((k + 1))
    done
    check_trees "$work/c" app
    walls[$name]+=" $wall"; server_ticks[$name]+=" $((after - before))"; client_ms[$name]+=" $client_cpu"
}

cases=(rsync one two split)
sync
for round in $(seq 1 "$rounds"); do
    for name in "${cases[@]}"; do measure "$name"; done
    echo "round $round of $rounds: every tree of every case matches the published tree"
done

# The medians of each case; kept for the ratios in med_wall and med_cpu.
declare -A med_wall med_cpu
for name in "${cases[@]}"; do
    # shellcheck disable=SC2086
    { med_wall[$name]=$(median ${walls[$name]}); ticks=$(median ${server_ticks[$name]}); cms=$(median ${client_ms[$name]}); }
    med_cpu[$name]=$(awk "BEGIN {printf \"%.3f\", $ticks / $hz / ($total / 1073741824)}")
    printf '%s: %d ms (rounds:%s), %.1f MiB/s, server CPU %.2f s (%s s per GiB), clients CPU %.1f s\n' \
        "${label[$name]}" "${med_wall[$name]}" "${walls[$name]}" \
        "$(awk "BEGIN {print $total / 1048576 / (${med_wall[$name]} / 1000)}")" \
        "$(awk "BEGIN {print $ticks / $hz}")" "${med_cpu[$name]}" "$(awk "BEGIN {print $cms / 1000}")"
    [ "$name" = rsync ] && continue
    # shellcheck disable=SC2206
    pids_of=(${servers[$name]})
    # shellcheck disable=SC2086
    line="  front: CPU $(awk "BEGIN {print $(median ${process_ticks[$name:0]}) / $hz}") s, peak $(($(peak_kib "${pids_of[0]}") / 1024)) MiB"
    for i in $(seq 1 $((${#pids_of[@]} - 1))); do
        sent=$({ grep -o 'command=7 .*bytes=[0-9]*' "$work/net-$name/cs-$i.log" || true; } | sed 's/.*bytes=//' |
            awk -v r="$rounds" '{s += $1} END {printf "%d", s / r / 1048576}')
        # shellcheck disable=SC2086
        line+="; cs-$i: CPU $(awk "BEGIN {print $(median ${process_ticks[$name:$i]}) / $hz}") s, peak"
        line+=" $(($(peak_kib "${pids_of[$i]}") / 1024)) MiB, $sent MiB of file blocks sent"
    done
    echo "$line"
done

echo "ratios korvo / rsync (wall time, server CPU per GiB):"
for name in one two split; do
    echo "  ${label[$name]#korvo update, }: $(ratio "${med_wall[$name]}" "${med_wall[rsync]}"), $(fratio "${med_cpu[$name]}" "${med_cpu[rsync]}")"
done
