#!/usr/bin/env bash
# Installs a published depot tree with `korvo update` from korvo-netd on
# loopback into an empty directory, and the same tree with an rsync daemon on
# loopback followed by one `sync` (the same durability); then verifies the
# unchanged install with `korvo verify` next to `rsync -c` (dry run); then
# changes 1% of the files, publishes them as the next version and updates
# both copies again. Every tree is compared byte for byte with the source
# after each run. Prints the times, the ratios (ours / rsync) and the peak
# resident memory of korvo. Nothing is asserted; bench/perf_table.sh makes
# the full table with goals.
#
# Usage: bench/install_vs_rsync.sh [BUILD_DIR]
#   BENCH_FILES (default 2000), BENCH_MIB (default 1024): size of the tree
#   BENCH_SEED (default 1): the tree's contents
#   KORVO_BENCH_SESSIONS, KORVO_BENCH_INFLIGHT: the client's
#   ContentSessionsPerDepot and ContentRequestsInFlight (default: not set)
# Needs rsync (installed with apt-get when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
files=${BENCH_FILES:-2000}
mib=${BENCH_MIB:-1024}
seed=${BENCH_SEED:-1}
source "$here/bench/peer_setup.sh"

make_tree "$work/src" "$files" "$mib" "$seed"
echo "tree: $files files, $(du -sm "$work/src" | cut -f1) MiB"
t=$(ms); start_netd "$work/net" "$work/run" 300 "$work/src"; echo "publish and start: $(($(ms) - t)) ms"
start_rsyncd "$work/src"
config=$work/run/Korvo.cfg

sync; korvo_run "$config" update 300 "$work/ours"; ours=$wall; ours_kib=$kib
t=$(ms); rsync -a "rsync://127.0.0.1:$rsync_port/tree/" "$work/theirs/"; sync; theirs=$(($(ms) - t))
same_or_die "$work/src" "$work/ours" install; same_or_die "$work/src" "$work/theirs" "the rsync install"
echo "fresh install: korvo update $ours ms (peak $((ours_kib / 1024)) MiB), rsync daemon + sync $theirs ms, ratio $(ratio "$ours" "$theirs")"

korvo_run "$config" verify 300 "$work/ours"; ours=$wall
t=$(ms); rsync -a -c -n "$work/src/" "$work/theirs/"; theirs=$(($(ms) - t))
echo "verify (hot): korvo verify $ours ms, rsync -c -n $theirs ms, ratio $(ratio "$ours" "$theirs")"

# 1% of the files change; version 2.
change_files "$work/src" "$seed"
"$bin/korvo-netd" depot publish "$work/net" 300 "$work/src" >/dev/null
sleep 0.2
sync; korvo_run "$config" update 300 "$work/ours"; ours=$wall
t=$(ms); rsync -a "rsync://127.0.0.1:$rsync_port/tree/" "$work/theirs/"; sync; theirs=$(($(ms) - t))
same_or_die "$work/src" "$work/ours" "the small update"; same_or_die "$work/src" "$work/theirs" "the rsync update"
echo "small update (1% of files): korvo update $ours ms, rsync daemon + sync $theirs ms, ratio $(ratio "$ours" "$theirs")"
