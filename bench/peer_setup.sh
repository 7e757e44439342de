# Sourced by the scripts that run `korvo update` against a korvo-netd of
# their own (install_vs_rsync.sh, perf_table.sh, many_clients.sh,
# failover.sh): the programs, a seeded tree, a korvo-netd serving it (in one
# process, or split over several), an rsync daemon serving it, and timing
# helpers.
#
# Before sourcing, set build (the build directory); set needs_rsync=0 when
# the script has no rsync peer. Sets bin, work (a new directory that goes,
# with every process whose pid is in the array pids, when the script ends)
# and runtime (a new directory in memory that goes with it).
# Needs python3; installs rsync when missing and needed.

bin=$build/bin
for program in korvo korvo-netd libKorvoAPIUpdater.so; do
    [ -e "$bin/$program" ] || { echo "$bin/$program is missing: build first" >&2; exit 2; }
done
if [ "${needs_rsync:-1}" != 0 ] && ! command -v rsync >/dev/null; then
    echo "installing rsync for the comparison" >&2
    sudo_cmd=(); [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq rsync >/dev/null
fi

work=$(mktemp -d)
# A folder in memory for the clients' XDG_RUNTIME_DIR (their lock files), as
# a desktop session's /run/user/<uid> is: a lock file is made and removed at
# every hold, which on a disk file system would cost each client file
# creations (on ext4 without a journal, scans past recently freed inodes).
runtime=$(mktemp -d -p /dev/shm 2>/dev/null || { mkdir "$work/runtime" && echo "$work/runtime"; })
pids=()
cleanup() {
    # A stopped process (failover.sh stops servers) takes SIGTERM only once continued.
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; kill -CONT "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    # A process the shell disowned (failover.sh) cannot be waited for: it is
    # given a moment to go, so that none outlives the script.
    local _
    for p in "${pids[@]}"; do
        for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.02; done
    done
    rm -rf "$work" "$runtime"
}
trap cleanup EXIT

ms() { date +%s%3N; }
# The install record is the updater's own file in the installation.
same() { diff -r -q -x InstallRecord.blob "$1" "$2" >/dev/null; }
# same_or_die A B WHEN: stops the script when the trees differ.
same_or_die() { same "$1" "$2" || { echo "FAILED: $1 and $2 differ after $3" >&2; diff -r -q -x InstallRecord.blob "$1" "$2" | head -5 >&2; exit 1; }; }
ratio() { python3 -c "print('%.2f' % ($1 / max($2, 1)))"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }'; }

# make_tree DIR FILES MIB SEED: nested directories, a mix of compressible
# and random files (a third random), sizes spread like a real install.
make_tree() {
    python3 - "$@" <<'PY'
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
}

# change_files DIR SEED: 64 random bytes written into 1% of the files.
change_files() {
    python3 - "$@" <<'PY'
import os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed + 1)
paths = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
for p in rnd.sample(paths, max(1, len(paths) // 100)):
    with open(p, "r+b") as f:
        f.seek(rnd.randrange(max(1, os.path.getsize(p))))
        f.write(rnd.randbytes(64))
PY
}

# start_netd NET RUN APPID TREE [NETD.CFG LINE]...: a network root NET with
# TREE published as version 1 of application APPID, served with every port
# chosen by the system; waits until it listens. The client settings are in
# RUN/Korvo.cfg, with ContentSessionsPerDepot and ContentRequestsInFlight
# from KORVO_BENCH_SESSIONS and KORVO_BENCH_INFLIGHT when those are set.
start_netd() {
    local net=$1 run=$2 app=$3 tree=$4; shift 4
    mkdir -p "$net"
    { printf 'DirectoryServerPort=0\nConfigServerPort=0\nContentServerDirectoryPort=0\nCellId=1\n'
      [ $# -gt 0 ] && printf '%s\n' "$@"; } >"$net/netd.cfg"
    publish_app "$net" "$app" "$tree"
    "$bin/korvo-netd" serve "$net" --run-dir "$run" --log /dev/null >"$run.out" 2>&1 &
    pids+=($!)
    local _
    for _ in $(seq 1 200); do [ -f "$run/ports" ] && break; sleep 0.05; done
    [ -f "$run/ports" ] || { echo "korvo-netd did not start:" >&2; cat "$run.out" >&2; exit 1; }
    [ -n "${KORVO_BENCH_SESSIONS:-}" ] && echo "ContentSessionsPerDepot=$KORVO_BENCH_SESSIONS" >>"$run/Korvo.cfg"
    [ -n "${KORVO_BENCH_INFLIGHT:-}" ] && echo "ContentRequestsInFlight=$KORVO_BENCH_INFLIGHT" >>"$run/Korvo.cfg"
    return 0
}

# publish_app NET APPID TREE: keys for the network root NET (whose netd.cfg
# is written), application APPID, and TREE published as its next version.
publish_app() {
    "$bin/korvo-netd" keygen "$1" >/dev/null
    "$bin/korvo-netd" app create "$1" "$2" Bench >/dev/null
    "$bin/korvo-netd" depot publish "$1" "$2" "$3" >/dev/null
}

# network_cfg NET [NETD.CFG LINE]...: the netd.cfg of a network root NET
# whose roles run in several processes (serve_roles): the directory, config
# server, content-server directory and public content server get free ports
# chosen now, since a process lists the roles of the others at their fixed
# ports; then the LINEs (such as "ContentServer.1 CellId=1 Port=N").
network_cfg() {
    local net=$1; shift
    mkdir -p "$net"
    { printf 'DirectoryServerPort=%s\nConfigServerPort=%s\nContentServerDirectoryPort=%s\n' \
          "$(free_port)" "$(free_port)" "$(free_port)"
      printf 'PublicContentServerPort=%s\nCellId=1\n' "$(free_port)"
      [ $# -gt 0 ] && printf '%s\n' "$@"; } >"$net/netd.cfg"
}

# serve_roles NET RUN ROLES: a korvo-netd serving ROLES of NET (serve
# --roles; the request log in RUN.log, appended to); waits until it listens
# and sets served_pid. RUN/Korvo.cfg is the client's, with the settings of
# KORVO_BENCH_SESSIONS and KORVO_BENCH_INFLIGHT as start_netd writes them.
serve_roles() {
    local net=$1 run=$2 roles=$3
    rm -f "$run/ports"
    "$bin/korvo-netd" serve "$net" --run-dir "$run" --log "$run.log" --log-level debug --roles "$roles" >"$run.out" 2>&1 &
    served_pid=$!
    pids+=("$served_pid")
    local _
    for _ in $(seq 1 200); do [ -f "$run/ports" ] && break; sleep 0.05; done
    [ -f "$run/ports" ] || { echo "korvo-netd --roles $roles did not start:" >&2; cat "$run.out" >&2; exit 1; }
    [ -n "${KORVO_BENCH_SESSIONS:-}" ] && echo "ContentSessionsPerDepot=$KORVO_BENCH_SESSIONS" >>"$run/Korvo.cfg"
    [ -n "${KORVO_BENCH_INFLIGHT:-}" ] && echo "ContentRequestsInFlight=$KORVO_BENCH_INFLIGHT" >>"$run/Korvo.cfg"
    return 0
}

# cpu_ticks PID...: user and system CPU of the processes and of their waited-for
# children so far, in clock ticks (getconf CLK_TCK a second).
cpu_ticks() {
    local p t=0
    for p in "$@"; do t=$((t + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat"))); done
    echo "$t"
}
# peak_kib PID: the process's peak resident memory so far (VmHWM), KiB.
peak_kib() { awk '$1 == "VmHWM:" {print $2}' "/proc/$1/status"; }

# start_rsyncd TREE: an rsync daemon on 127.0.0.1 serving TREE as module
# "tree" on the port it sets in rsync_port. Its accept queue is as long as
# korvo-netd's (rsync's default is 5), so that many clients connecting at
# once are not held back by dropped connects.
start_rsyncd() {
    rsync_port=$(free_port)
    cat >"$work/rsyncd.conf" <<CONF
pid file = $work/rsyncd.pid
use chroot = no
listen backlog = 1024
[tree]
    path = $1
    read only = yes
CONF
    rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" --config="$work/rsyncd.conf" &
    pids+=($!)
    local _
    for _ in $(seq 1 100); do rsync "rsync://127.0.0.1:$rsync_port/" >/dev/null 2>&1 && return 0; sleep 0.05; done
    echo "the rsync daemon did not start" >&2; exit 1
}

# korvo_run CONFIG ARGS...: runs korvo with client settings CONFIG and its
# registry beside them (each network its own client), in $work (so no
# Korvo.cfg or appdir.txt of the caller's directory applies); sets wall (ms) and kib (peak resident KiB of
# the process, from the kernel's account of the finished child). Stops the
# script when korvo fails.
korvo_run() {
    local config=$1; shift
    local client; client=$(dirname "$config")/client
    mkdir -p "$client"
    local measured
    measured=$(cd "$work" && KORVO_CLIENT_CONFIG_FILE=$config KorvoInstallPath=$client python3 - "$bin/korvo" "$@" \
        3>&1 >"$work/korvo.out" 2>&1 <<'PY'
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:])
_, status, usage = os.wait4(child.pid, 0)
os.write(3, b"%d %d %d\n" % (os.waitstatus_to_exitcode(status), (time.monotonic() - start) * 1000, usage.ru_maxrss))
PY
    ) || true
    local status
    read -r status wall kib <<<"$measured"
    [ "${status:-1}" = 0 ] || { echo "FAILED: korvo $* (status ${status:-?})" >&2; cat "$work/korvo.out" >&2; exit 1; }
}
