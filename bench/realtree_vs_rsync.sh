#!/usr/bin/env bash
# A real library tree published and installed next to rsync: a copy of the
# system's libraries (default: /usr/lib/x86_64-linux-gnu, then more of
# /usr/lib, up to about 1.3 GiB with symbolic links followed) is published
# with `korvo-netd depot publish --follow-links` and installed into an empty
# directory with `korvo update` from korvo-netd on loopback; the same tree
# goes through an rsync daemon on loopback (links followed, -aL) followed by
# one `sync`, the same durability. Prints the publish time, the install
# time, the peak resident memory of the publish and of the install (the
# kernel's count for each finished process), rsync's time and the ratios;
# both installed trees are compared byte for byte with the source (links
# followed) and a difference stops the script with status 1. Nothing else is
# asserted, and this is never part of the test command.
#
# Usage: bench/realtree_vs_rsync.sh [--build DIR] [--source DIR]... [--mib N]
#   --source: the folders to copy, in order (default /usr/lib/x86_64-linux-gnu
#   and /usr/lib); --mib: the size of the copy in MiB (default 1300).
#   KORVO_BENCH_SESSIONS, KORVO_BENCH_INFLIGHT: the client's
#   ContentSessionsPerDepot and ContentRequestsInFlight (default: not set)
# Needs python3 and rsync (installed with apt-get when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
sources=()
mib=1300
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --source) sources+=("$2"); shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--source DIR]... [--mib N]" >&2; exit 2 ;;
    esac
done
build=$(cd "$build" && pwd)
[ ${#sources[@]} -gt 0 ] || sources=(/usr/lib/x86_64-linux-gnu /usr/lib)
source "$here/bench/peer_setup.sh"
source "$here/tests/integration/real_tree_copy.sh"

# measure OUT PROGRAM ARGS...: runs the program with its output in OUT;
# sets wall (ms) and kib (its peak resident KiB, the kernel's count for the
# finished child). Stops the script when it fails.
measure() {
    local out=$1 measured status
    shift
    measured=$(python3 - "$@" 3>&1 >"$out" 2>&1 <<'PY'
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:])
_, status, usage = os.wait4(child.pid, 0)
os.write(3, b"%d %d %d\n" % (os.waitstatus_to_exitcode(status), (time.monotonic() - start) * 1000, usage.ru_maxrss))
PY
    ) || true
    read -r status wall kib <<<"$measured"
    [ "${status:-1}" = 0 ] || { echo "FAILED: $* (status ${status:-?})" >&2; cat "$out" >&2; exit 1; }
}

t=$(ms)
copy_tree "$work/src" "$((mib * 1048576 / 1000000))" "${sources[@]}"
echo "tree: $(($(find -L "$work/src" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }') / 1048576)) MiB with links followed" \
     "($(($(tree_bytes "$work/src") / 1048576)) MiB of files without them)," \
     "$(find -L "$work/src" -type f | wc -l) files, $(find -L "$work/src" -type d | wc -l) folders," \
     "$(find "$work/src" -type l | wc -l) symbolic links (copied in $(($(ms) - t)) ms)"

net=$work/net run=$work/run
mkdir -p "$net" "$run"
printf 'DirectoryServerPort=0\nConfigServerPort=0\nContentServerDirectoryPort=0\nCellId=1\n' >"$net/netd.cfg"
"$bin/korvo-netd" keygen "$net" >/dev/null
# An application below 200 installs names as published (from 200 on they
# are lower-cased), so the installed tree compares with the source as it is.
app=190
"$bin/korvo-netd" app create "$net" "$app" Bench >/dev/null
sync
measure "$work/publish.out" "$bin/korvo-netd" depot publish "$net" "$app" "$work/src" --follow-links --allow-names-for linux
publish_ms=$wall publish_kib=$kib
echo "publish: $publish_ms ms, peak $((publish_kib / 1024)) MiB: $(tail -n 1 "$work/publish.out")"
"$bin/korvo-netd" serve "$net" --run-dir "$run" --log /dev/null >"$run.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -f "$run/ports" ] && break; sleep 0.05; done
[ -f "$run/ports" ] || { echo "korvo-netd did not start:" >&2; cat "$run.out" >&2; exit 1; }
[ -n "${KORVO_BENCH_SESSIONS:-}" ] && echo "ContentSessionsPerDepot=$KORVO_BENCH_SESSIONS" >>"$run/Korvo.cfg"
[ -n "${KORVO_BENCH_INFLIGHT:-}" ] && echo "ContentRequestsInFlight=$KORVO_BENCH_INFLIGHT" >>"$run/Korvo.cfg"
start_rsyncd "$work/src"

sync; korvo_run "$run/Korvo.cfg" update "$app" "$work/ours"; install_ms=$wall install_kib=$kib
sync; t=$(ms); rsync -aL "rsync://127.0.0.1:$rsync_port/tree/" "$work/theirs/"; sync; rsync_ms=$(($(ms) - t))
same_or_die "$work/src" "$work/ours" "the install"
same_or_die "$work/src" "$work/theirs" "the rsync copy"
echo "install: korvo update $install_ms ms, peak $((install_kib / 1024)) MiB"
echo "rsync daemon (-aL) + sync: $rsync_ms ms"
echo "ratios: install / rsync $(ratio "$install_ms" "$rsync_ms"), (publish + install) / rsync $(ratio $((publish_ms + install_ms)) "$rsync_ms")"
