#!/usr/bin/env bash
# Many clients at once: BENCH_CLIENTS `korvo update` processes (default 100)
# start together and install one application from korvo-netd on loopback,
# each into its own folder with its own registry, lock folder and user and
# machine stores (as if each were a machine of its own; processes of one
# user would choose their server one after another under the ticket
# cache's application lock). Measured three times, the directory, config
# server, content-server directory and public content server in one
# korvo-netd and each content server in a korvo-netd of its own:
#   1. one content server (ContentServer.1);
#   2. two (ContentServer.1 and .2), the clients as they are: the
#      content-server directory names the servers of a cell in one order to
#      every client, and a client takes the first, so this shows whether the
#      second one gets any of the load;
#   3. two, every second client with PreferredContentServerIDs=2 in its
#      Korvo.cfg (the others =1), the load split in halves.
# The peer in the same run: as many rsync clients at once pulling the same
# tree from one rsync daemon on loopback. Every run ends with one `sync` (the
# updates sync their file system themselves) inside the time.
#
# For each: wall time, throughput (installed bytes of all clients over the
# wall time, MiB/s), the servers' CPU seconds (utime + stime of every
# korvo-netd, or of the rsync daemon and the children it forked, from
# /proc/PID/stat before and after) per GiB installed, the clients' CPU, the
# peak memory (VmHWM) of each korvo-netd, the file-block bytes each content
# server sent (its request log), and that every installed tree is the
# published one (compared byte for byte; a difference stops the script with
# status 1). Then the ratios korvo / rsync of wall time and server CPU per
# GiB. Nothing is asserted.
#
# Usage: bench/many_clients.sh [BUILD_DIR]
#   BENCH_CLIENTS (default 100), BENCH_MIB (default 16, the tree each client
#   installs), BENCH_FILES (default 8), BENCH_SEED (default 1);
#   KORVO_BENCH_SESSIONS, KORVO_BENCH_INFLIGHT: the clients'
#   ContentSessionsPerDepot and ContentRequestsInFlight (default: not set).
# About a minute with the defaults on two cores; needs BENCH_CLIENTS times
# BENCH_MIB of free disk, and rsync (installed with apt-get when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
clients=${BENCH_CLIENTS:-100}
mib=${BENCH_MIB:-16}
files=${BENCH_FILES:-8}
seed=${BENCH_SEED:-1}
source "$here/bench/peer_setup.sh"
hz=$(getconf CLK_TCK)

make_tree "$work/src" "$files" "$mib" "$seed"
bytes=$(tree_bytes "$work/src")
total=$((bytes * clients))
echo "tree: $files files, $(awk "BEGIN {printf \"%.1f\", $bytes / 1048576}") MiB; $clients clients at once, $((total >> 20)) MiB in all"
start_rsyncd "$work/src"
rsync_pid=${pids[-1]}
fratio() { python3 -c "print('%.2f' % ($1 / $2) if $2 > 0 else 'n/a')"; }

# report LABEL WALL_MS CLIENT_CPU_MS SERVER_TICKS: one line, and the figures
# kept for the ratios in last_wall and last_cpu_per_gib.
report() {
    last_wall=$2
    last_cpu_per_gib=$(awk "BEGIN {printf \"%.3f\", $4 / $hz / ($total / 1073741824)}")
    printf '%s: %d ms, %.1f MiB/s, server CPU %.2f s (%s s per GiB), clients CPU %.1f s\n' "$1" "$2" \
        "$(awk "BEGIN {print $total / 1048576 / ($2 / 1000)}")" "$(awk "BEGIN {print $4 / $hz}")" \
        "$last_cpu_per_gib" "$(awk "BEGIN {print $3 / 1000}")"
}

# check_trees DIR: every client's tree under DIR/<i>/SUBDIR is the published
# one (SUBDIR: $2); then DIR goes, and its writes reach the disk before the
# next run starts.
check_trees() {
    local i
    for i in $(seq 0 $((clients - 1))); do same_or_die "$work/src" "$1/$i/$2" "client $i"; done
    echo "  all $clients trees match the published tree"
    rm -rf "$1"; sync
}

# run_clients DIR COMMAND...: the launcher (bench/run_clients.py) with every
# client's own registry, lock folder and stores; sets wall (ms, with a
# closing sync) and client_cpu (ms). Stops the script when a client failed.
run_clients() {
    local dir=$1; shift
    local t; t=$(ms)
    read -r _ failed client_cpu _ _ _ < <(python3 "$here/bench/run_clients.py" --clients "$clients" --dir "$dir" \
        --env "KorvoInstallPath=$dir/{i}/reg" --env "XDG_RUNTIME_DIR=$dir/{i}/run" \
        --env "KORVO_USER_REGISTRY=$dir/{i}/user.blob" --env "KORVO_MACHINE_REGISTRY=$dir/{i}/machine.blob" \
        --mkdir "$dir/{i}/reg" --mkdir "$dir/{i}/run" -- "$@")
    sync
    wall=$(($(ms) - t))
    [ "$failed" = 0 ] || { echo "FAILED: $failed of $clients clients" >&2; exit 1; }
}

# korvo_case LABEL SERVERS PREFER: a network with SERVERS content servers,
# each in its own korvo-netd; PREFER=1 gives every second client
# PreferredContentServerIDs=2 (the others 1).
korvo_case() {
    local label=$1 servers=$2 prefer=$3 net=$work/net-$2-$3 i lines=()
    for i in $(seq 1 "$servers"); do lines+=("ContentServer.$i CellId=1 Port=$(free_port)"); done
    network_cfg "$net" "${lines[@]}"
    publish_app "$net" 300 "$work/src"
    serve_roles "$net" "$net/front" directory,config,csds,public-content
    local netd=("$served_pid")
    for i in $(seq 1 "$servers"); do serve_roles "$net" "$net/cs-$i" "cs-$i"; netd+=("$served_pid"); done
    mkdir -p "$net/cfg"
    for i in $(seq 0 $((clients - 1))); do
        cp "$net/front/Korvo.cfg" "$net/cfg/$i.cfg"
        [ "$prefer" = 0 ] || echo "PreferredContentServerIDs=$((i % servers + 1))" >>"$net/cfg/$i.cfg"
    done
    sync
    local before; before=$(cpu_ticks "${netd[@]}")
    run_clients "$work/c" env "KORVO_CLIENT_CONFIG_FILE=$net/cfg/{i}.cfg" "$bin/korvo" update 300 "$work/c/{i}/app"
    local after; after=$(cpu_ticks "${netd[@]}")
    report "$label" "$wall" "$client_cpu" $((after - before))
    local line="  peak memory: front $(($(peak_kib "${netd[0]}") / 1024)) MiB" sent
    for i in $(seq 1 "$servers"); do
        sent=$({ grep -o 'command=7 .*bytes=[0-9]*' "$net/cs-$i.log" || true; } | sed 's/.*bytes=//' |
            awk '{s += $1} END {printf "%d", s / 1048576}')
        line+=", cs-$i $(($(peak_kib "${netd[$i]}") / 1024)) MiB (sent $sent MiB of file blocks)"
    done
    echo "$line"
    check_trees "$work/c" app
    for i in "${netd[@]}"; do kill "$i"; wait "$i" 2>/dev/null || true; done
}

korvo_case "korvo update, one content server" 1 0
one_wall=$last_wall one_cpu=$last_cpu_per_gib
korvo_case "korvo update, two content servers" 2 0
two_wall=$last_wall two_cpu=$last_cpu_per_gib
korvo_case "korvo update, two content servers, clients split by PreferredContentServerIDs" 2 1
split_wall=$last_wall split_cpu=$last_cpu_per_gib

before=$(cpu_ticks "$rsync_pid")
run_clients "$work/r" rsync -a "rsync://127.0.0.1:$rsync_port/tree/" "$work/r/{i}/tree/"
# The daemon's children count once it has waited for them.
for _ in $(seq 1 100); do [ -z "$(ps -o pid= --ppid "$rsync_pid")" ] && break; sleep 0.05; done
after=$(cpu_ticks "$rsync_pid")
report "rsync clients, one rsync daemon" "$wall" "$client_cpu" $((after - before))
rsync_wall=$last_wall rsync_cpu=$last_cpu_per_gib
check_trees "$work/r" tree

echo "ratios korvo / rsync (wall time, server CPU per GiB):"
echo "  one content server: $(ratio "$one_wall" "$rsync_wall"), $(fratio "$one_cpu" "$rsync_cpu")"
echo "  two content servers: $(ratio "$two_wall" "$rsync_wall"), $(fratio "$two_cpu" "$rsync_cpu")"
echo "  two, clients split: $(ratio "$split_wall" "$rsync_wall"), $(fratio "$split_cpu" "$rsync_cpu")"
