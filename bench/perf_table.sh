#!/usr/bin/env bash
# The performance table: each row measures `korvo` next to a peer in the same
# run and prints both figures, their ratio and the goal; every installed tree
# is compared byte for byte with its source after every run, and a mismatch
# stops the script with status 1. Ends with a Markdown table (date, machine)
# to paste into the README. Goals are reported, never asserted.
#
# Rows (--rows, comma-separated; default all):
#   install  fresh install of the tree from korvo-netd on loopback, against an
#            rsync daemon on loopback plus one `sync` (ours / rsync <= 0.8)
#   verify   `korvo verify` of the unchanged install with a hot cache, against
#            `rsync -c -n` and the block checksum's own limit on two threads
#            (>= 2 GB/s; ours / rsync <= 0.5)
#   cold     the same verify with the page cache dropped first, against `cat`
#            of the tree to /dev/null (within 10%; needs root, else skipped)
#   update   1% of the files changed and published, against the rsync daemon
#            plus `sync` again (ours / rsync <= 0.5)
#   link     fresh install of a smaller tree through bench/LatencyRelay (25 ms
#            each way, 200 Mbit/s): payload and wire rate against the link
#            rate (wire >= 90% of the link); first checks that the relay itself,
#            with no delay and no cap, carries far more than the link
#   pkg      package extraction with every file flushed, against unzip plus
#            one `sync` (bench/pkg_vs_unzip.sh; ours / peer <= 1.0)
#   memory   peak resident memory of `korvo update` in the install row (<= 64 MiB)
#
# Usage: bench/perf_table.sh [--build DIR] [--rows LIST] [--mib N] [--files N]
#            [--seed N] [--link-mib N] [--link-files N] [--delay-ms MS]
#            [--rate-mbit MBIT] [--pkg-mib N] [--pkg-rounds N]
#   --mib, --files   the tree of the loopback rows (default 1024 MiB, 2000 files)
#   --link-mib       the tree of the link row (default 256 MiB), --link-files
#                    its files (default: the loopback tree's file density)
#   --pkg-mib        data of the pkg row (default 200), --pkg-rounds (default 3)
# Environment: KORVO_BENCH_SESSIONS and KORVO_BENCH_INFLIGHT set the client's
# ContentSessionsPerDepot and ContentRequestsInFlight in its Korvo.cfg (default:
# not set, the client's own defaults apply).
# Needs python3, rsync (installed when missing), zip and unzip for the pkg row.
# Sizes are decimal: 1 MB = 10^6 bytes, 1 GB = 10^9 bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
rows=install,verify,cold,update,link,pkg,memory
mib=1024 files=2000 seed=1 link_mib=256 link_files= delay_ms=25 rate_mbit=200 pkg_mib=200 pkg_rounds=3
usage() { sed -n '/^# Usage/,/^# Sizes/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
    --build) build=$2 ;;
    --rows) rows=$2 ;;
    --mib) mib=$2 ;;
    --files) files=$2 ;;
    --seed) seed=$2 ;;
    --link-mib) link_mib=$2 ;;
    --link-files) link_files=$2 ;;
    --delay-ms) delay_ms=$2 ;;
    --rate-mbit) rate_mbit=$2 ;;
    --pkg-mib) pkg_mib=$2 ;;
    --pkg-rounds) pkg_rounds=$2 ;;
    *) usage ;;
    esac
    shift 2
done
for row in ${rows//,/ }; do
    case $row in install | verify | cold | update | link | pkg | memory) ;; *) echo "unknown row: $row" >&2; exit 2 ;; esac
done
wants() { [[ ",$rows," == *",$1,"* ]]; }
[ -n "$link_files" ] || link_files=$(( (files * link_mib + mib - 1) / mib ))

cmake --build "$build" -j2 --target korvo korvo-netd KorvoAPIUpdater LatencyRelay ChecksumBench PkgBench >/dev/null
build=$(cd "$build" && pwd)
source "$here/bench/peer_setup.sh"

# Table rows, one "work|peer|ours|ratio|goal|met" line each, printed at the end.
table=()
add_row() { table+=("$1|$2|$3|$4|$5|$6"); echo "  $1: peer $2, ours $3, ratio $4 (goal $5: $6)"; }
# py EXPRESSION: the value of a Python expression, for the arithmetic.
py() { python3 -c "print($1)"; }
met() { [ "$(py "$1")" = True ] && echo yes || echo no; }
drop_caches() { sync && echo 3 2>/dev/null >/proc/sys/vm/drop_caches; }
client_settings="client defaults"
[ -n "${KORVO_BENCH_SESSIONS:-}${KORVO_BENCH_INFLIGHT:-}" ] &&
    client_settings="ContentSessionsPerDepot=${KORVO_BENCH_SESSIONS:-default}, ContentRequestsInFlight=${KORVO_BENCH_INFLIGHT:-default}"
echo "client: $client_settings"

# --- loopback rows on the large tree ---
if wants install || wants verify || wants cold || wants update || wants memory; then
    make_tree "$work/src" "$files" "$mib" "$seed"
    bytes=$(tree_bytes "$work/src")
    echo "tree: $files files, $bytes bytes"
    start_netd "$work/net" "$work/run" 300 "$work/src"
    start_rsyncd "$work/src"
    config=$work/run/Korvo.cfg

    echo "== fresh install"
    sync; korvo_run "$config" update 300 "$work/ours"; ours=$wall ours_kib=$kib
    same_or_die "$work/src" "$work/ours" "the fresh install"
    t=$(ms); rsync -a "rsync://127.0.0.1:$rsync_port/tree/" "$work/theirs/"; sync; theirs=$(($(ms) - t))
    same_or_die "$work/src" "$work/theirs" "the rsync install"
    wants install && add_row "Fresh install, $mib MiB, $files files, loopback, durable" \
        "rsync daemon + sync $theirs ms" "$ours ms" "$(ratio "$ours" "$theirs")" "<= 0.8" "$(met "$ours / $theirs <= 0.8")"
    peak_kib=$ours_kib  # the memory row, printed last

    if wants verify; then
        echo "== verify, hot cache"
        # The best of five: other work on a shared machine only ever slows it.
        limit=$("$build/bench/ChecksumBench" --benchmark_filter='BM_BlockChecksum/real_time/threads:2$' \
            --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null | python3 -c 'import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
print("%.2f" % (max(b["bytes_per_second"] for b in runs) / 1e9))')
        korvo_run "$config" verify 300 "$work/ours"; ours=$wall
        same_or_die "$work/src" "$work/ours" "the hot verify"
        t=$(ms); rsync -a -c -n "$work/src/" "$work/theirs/"; theirs=$(($(ms) - t))
        gbs=$(py "'%.2f' % ($bytes / max($ours, 1) / 1e6)")
        add_row "Verify an unchanged install, hot cache" \
            "rsync -c -n $theirs ms; checksum limit $limit GB/s" "$ours ms = $gbs GB/s" \
            "$(ratio "$ours" "$theirs") of rsync; $(py "'%.2f' % ($gbs / $limit)") of the limit" \
            ">= 2 GB/s; <= 0.5" "$(met "$gbs >= 2 and $ours / $theirs <= 0.5")"
    fi

    if wants cold; then
        echo "== verify, cold cache"
        if [ "$(id -u)" = 0 ] && drop_caches; then
            korvo_run "$config" verify 300 "$work/ours"; ours=$wall
            same_or_die "$work/src" "$work/ours" "the cold verify"
            drop_caches
            t=$(ms); find "$work/ours" -type f -print0 | xargs -0 cat >/dev/null; theirs=$(($(ms) - t))
            add_row "Verify, cold cache" "cat of the tree $theirs ms" "$ours ms" "$(ratio "$ours" "$theirs")" \
                "<= 1.1" "$(met "$ours / $theirs <= 1.1")"
        else
            add_row "Verify, cold cache" "-" "-" "-" "<= 1.1" "skipped: the page cache cannot be dropped (needs root)"
        fi
    fi

    if wants update; then
        echo "== small update"
        change_files "$work/src" "$seed"
        "$bin/korvo-netd" depot publish "$work/net" 300 "$work/src" >/dev/null
        sleep 0.2  # the config server notices the new version at its next connection
        sync; korvo_run "$config" update 300 "$work/ours"; ours=$wall
        same_or_die "$work/src" "$work/ours" "the small update"
        t=$(ms); rsync -a "rsync://127.0.0.1:$rsync_port/tree/" "$work/theirs/"; sync; theirs=$(($(ms) - t))
        same_or_die "$work/src" "$work/theirs" "the rsync update"
        add_row "Small update (1% of files changed)" "rsync daemon + sync $theirs ms" "$ours ms" \
            "$(ratio "$ours" "$theirs")" "<= 0.5" "$(met "$ours / $theirs <= 0.5")"
    fi
    # The loopback tree is not needed any more; the link row makes its own.
    rm -rf "$work/src" "$work/ours" "$work/theirs"
fi

# --- the long link ---
if wants link; then
    echo "== relay capacity (no delay, no cap) against a plain loopback transfer"
    capacity=$(python3 - "$build/bench/LatencyRelay" "$work/capacity-ports" <<'PY'
import os, signal, socket, subprocess, sys, threading, time
relay, ports_file = sys.argv[1], sys.argv[2]
mib = 512
listener = socket.socket(); listener.bind(("127.0.0.1", 0)); listener.listen(4)
def serve():
    block = b"\xa5" * (1 << 20)
    while True:
        c, _ = listener.accept()
        for _ in range(mib): c.sendall(block)
        c.close()
threading.Thread(target=serve, daemon=True).start()
def fetch(port):
    c = socket.create_connection(("127.0.0.1", port)); buf = bytearray(1 << 20); n = 0; start = time.monotonic()
    while True:
        r = c.recv_into(buf)
        if not r: break
        n += r
    if n != mib << 20: sys.exit("FAILED: %d of %d bytes came through" % (n, mib << 20))
    return n / (time.monotonic() - start) / 1e6
plain = fetch(listener.getsockname()[1])
p = subprocess.Popen([relay, "--forward", str(listener.getsockname()[1]), "--delay-ms", "0", "--rate-mbit", "0",
                      "--ports-file", ports_file], stdout=subprocess.DEVNULL)
while not os.path.exists(ports_file): time.sleep(0.01)
relayed = fetch(int(open(ports_file).read()))
p.send_signal(signal.SIGTERM); p.wait()
print("%.0f %.0f" % (relayed, plain))
PY
    )
    read -r relayed plain <<<"$capacity"
    link_mbs=$(py "'%.1f' % ($rate_mbit / 8)")
    echo "  relay $relayed MB/s, plain transfer $plain MB/s ($(py "'%.0f' % ($relayed / $link_mbs)") times the link)"
    [ "$(py "$relayed >= 4 * $link_mbs")" = True ] || echo "  WARNING: the relay itself may limit the link row" >&2

    echo "== fresh install over ${delay_ms} ms each way, $rate_mbit Mbit/s"
    make_tree "$work/link-src" "$link_files" "$link_mib" "$seed"
    link_bytes=$(tree_bytes "$work/link-src")
    echo "tree: $link_files files, $link_bytes bytes"
    cs_port=$(free_port)
    "$build/bench/LatencyRelay" --forward "0:$cs_port" --delay-ms "$delay_ms" --rate-mbit "$rate_mbit" \
        --ports-file "$work/relay-ports" >"$work/relay.out" 2>&1 &
    relay_pid=$!
    pids+=("$relay_pid")
    for _ in $(seq 1 100); do [ -f "$work/relay-ports" ] && break; sleep 0.05; done
    relay_port=$(cat "$work/relay-ports")
    start_netd "$work/link-net" "$work/link-run" 301 "$work/link-src" \
        "ContentServer.1 Port=$cs_port AnnouncedAddress=127.0.0.1:$relay_port"
    sync; korvo_run "$work/link-run/Korvo.cfg" update 301 "$work/link-ours"; ours=$wall
    same_or_die "$work/link-src" "$work/link-ours" "the install over the link"
    kill -TERM "$relay_pid"; wait "$relay_pid" || true
    wire=$(sed -n 's/^relayed \([0-9]*\) bytes to clients.*/\1/p' "$work/relay.out")
    [ "${wire:-0}" -gt 0 ] || { echo "FAILED: no content went through the relay" >&2; cat "$work/relay.out" >&2; exit 1; }
    payload_mbs=$(py "'%.1f' % ($link_bytes / max($ours, 1) / 1e3)")
    wire_mbs=$(py "'%.1f' % ($wire / max($ours, 1) / 1e3)")
    add_row "${delay_ms} ms each way, $rate_mbit Mbit/s, $link_mib MiB tree" "link $link_mbs MB/s" \
        "$ours ms: payload $payload_mbs MB/s, wire $wire_mbs MB/s" \
        "wire $(py "'%.2f' % ($wire_mbs / $link_mbs)"), payload $(py "'%.2f' % ($payload_mbs / $link_mbs)") of the link" \
        "wire >= 0.9" "$(met "$wire_mbs / $link_mbs >= 0.9")"
    rm -rf "$work/link-src" "$work/link-ours"
fi

# --- package extraction ---
if wants pkg; then
    echo "== package extraction"
    PKG_BENCH_MIB=$pkg_mib PKG_BENCH_ROUNDS=$pkg_rounds "$here/bench/pkg_vs_unzip.sh" "$build" >"$work/pkg.out"
    sed 's/^/  /' "$work/pkg.out"
    pkg=$(sed -n 's/^ *pkg extract (flushed, as installed) *\([0-9.]*\) s$/\1/p' "$work/pkg.out")
    unz_sync=$(sed -n 's/^ *unzip + sync *\([0-9.]*\) s$/\1/p' "$work/pkg.out")
    [ -n "$pkg" ] && [ -n "$unz_sync" ] || { echo "FAILED: pkg_vs_unzip.sh printed no times" >&2; exit 1; }
    add_row "Package extraction with durability, $pkg_mib MiB" "unzip + sync $unz_sync s" "$pkg s" \
        "$(py "'%.2f' % ($pkg / $unz_sync)")" "<= 1.0" "$(met "$pkg / $unz_sync <= 1.0")"
fi

if wants memory && [ -n "${peak_kib:-}" ]; then
    add_row "Peak memory of korvo update, $mib MiB tree" "-" "$((peak_kib / 1024)) MiB" "-" "<= 64 MiB" \
        "$(met "$peak_kib <= 64 * 1024")"
fi

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo
echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores, ${cpu:-unknown CPU}, $(($(awk '/MemTotal/ {print $2}' /proc/meminfo) / 1048576)) GiB;" \
    "commit $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown); $client_settings."
echo
echo "| Work | Peer | Ours | Ratio | Goal | Met |"
echo "|---|---|---|---|---|---|"
for line in "${table[@]}"; do echo "| ${line//|/ | } |"; done
