#!/usr/bin/env bash
# Installs a published depot tree with `korvo update` from korvo-netd on
# loopback into an empty directory, and the same tree with an rsync daemon on
# loopback followed by one `sync` (the same durability); then verifies the
# unchanged install with `korvo verify` next to `rsync -c` (dry run); then
# changes 1% of the files, publishes them as the next version and updates
# both copies again. Every tree is compared byte for byte with the source
# after each run. Prints the times, the ratios (ours / rsync) and the peak
# resident memory of korvo. Nothing is asserted.
#
# Usage: bench/install_vs_rsync.sh [BUILD_DIR]
#   BENCH_FILES (default 2000), BENCH_MIB (default 1024): size of the tree
#   BENCH_SEED (default 1): the tree's contents
# Needs rsync (installed with apt-get when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bin=$build/bin
files=${BENCH_FILES:-2000}
mib=${BENCH_MIB:-1024}
seed=${BENCH_SEED:-1}
for program in korvo korvo-netd libKorvoAPIUpdater.so; do
    [ -e "$bin/$program" ] || { echo "$bin/$program is missing: build first" >&2; exit 2; }
done
if ! command -v rsync >/dev/null; then
    echo "installing rsync for the comparison" >&2
    sudo_cmd=(); [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq rsync >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# A seeded tree: nested directories, a mix of compressible and random files.
python3 - "$work/src" "$files" "$mib" "$seed" <<'PY'
import os, random, sys
root, files, mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(seed)
total = mib << 20
sizes = [rnd.paretovariate(1.2) for _ in range(files)]
scale = total / sum(sizes)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(500)]
for i, s in enumerate(sizes):
    size = max(1, int(s * scale))
    path = os.path.join(root, "d%02d" % (i % 37), "s%02d" % (i % 11), "f%05d.%s" % (i, "bin" if i % 3 == 0 else "txt"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if i % 3 == 0:
            f.write(rnd.randbytes(size))
        else:
            chunk = b" ".join(rnd.choice(words) for _ in range(4096)) + b"\n"
            f.write((chunk * (size // len(chunk) + 1))[:size])
PY
echo "tree: $files files, $(du -sm "$work/src" | cut -f1) MiB"

ms() { date +%s%3N; }
# The install record is the updater's own file in the installation.
same() { diff -r -q -x InstallRecord.blob "$1" "$2" >/dev/null; }
peak() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# korvo-netd with the tree as version 1 of application 300.
mkdir -p "$work/net"
printf 'DirectoryServerPort=0\nConfigServerPort=0\nContentServerDirectoryPort=0\nCellId=1\n' >"$work/net/netd.cfg"
"$bin/korvo-netd" keygen "$work/net" >/dev/null
"$bin/korvo-netd" app create "$work/net" 300 Bench >/dev/null
t=$(ms); "$bin/korvo-netd" depot publish "$work/net" 300 "$work/src" >/dev/null; echo "publish: $(($(ms) - t)) ms"
"$bin/korvo-netd" serve "$work/net" --run-dir "$work/run" --log /dev/null >"$work/netd.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -f "$work/run/ports" ] && break; sleep 0.05; done
export KORVO_CLIENT_CONFIG_FILE=$work/run/Korvo.cfg KorvoInstallPath=$work/client

# rsync daemon on loopback.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/rsyncd.conf" <<CONF
pid file = $work/rsyncd.pid
use chroot = no
[tree]
    path = $work/src
    read only = yes
CONF
rsync --daemon --no-detach --address=127.0.0.1 --port="$port" --config="$work/rsyncd.conf" &
pids+=($!)
sleep 0.5

mkdir -p "$work/client" "$work/ours" "$work/theirs"
korvo_run() {  # korvo ARGS...: wall ms and peak KiB in globals
    local t0; t0=$(ms)
    "$bin/korvo" "$@" >"$work/korvo.out" 2>&1 &
    local p=$!; local hwm=0
    while kill -0 "$p" 2>/dev/null; do
        local h; h=$(peak "$p"); [ "${h:-0}" -gt "$hwm" ] && hwm=$h; sleep 0.05
    done
    wait "$p" || { cat "$work/korvo.out" >&2; exit 1; }
    wall=$(($(ms) - t0)); kib=$hwm
}
ratio() { python3 -c "print('%.2f' % ($1 / max($2, 1)))"; }

sync; korvo_run update 300 "$work/ours"; ours=$wall; ours_kib=$kib
t=$(ms); rsync -a "rsync://127.0.0.1:$port/tree/" "$work/theirs/"; sync; theirs=$(($(ms) - t))
same "$work/src" "$work/ours" && same "$work/src" "$work/theirs" || { echo "trees differ after install" >&2; exit 1; }
echo "fresh install: korvo update $ours ms (peak $((ours_kib / 1024)) MiB), rsync daemon + sync $theirs ms, ratio $(ratio "$ours" "$theirs")"

korvo_run verify 300 "$work/ours"; ours=$wall
t=$(ms); rsync -a -c -n "$work/src/" "$work/theirs/"; theirs=$(($(ms) - t))
echo "verify (hot): korvo verify $ours ms, rsync -c -n $theirs ms, ratio $(ratio "$ours" "$theirs")"

# 1% of the files change; version 2.
python3 - "$work/src" "$seed" <<'PY'
import os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed + 1)
paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
for p in rnd.sample(paths, max(1, len(paths) // 100)):
    with open(p, "r+b") as f:
        f.seek(rnd.randrange(max(1, os.path.getsize(p))))
        f.write(rnd.randbytes(64))
PY
"$bin/korvo-netd" depot publish "$work/net" 300 "$work/src" >/dev/null
sleep 0.2
sync; korvo_run update 300 "$work/ours"; ours=$wall
t=$(ms); rsync -a "rsync://127.0.0.1:$port/tree/" "$work/theirs/"; sync; theirs=$(($(ms) - t))
same "$work/src" "$work/ours" && same "$work/src" "$work/theirs" || { echo "trees differ after the small update" >&2; exit 1; }
echo "small update (1% of files): korvo update $ours ms, rsync daemon + sync $theirs ms, ratio $(ratio "$ours" "$theirs")"
