#!/usr/bin/env bash
# Serve throughput of korvo-netd's content servers: a depot of BENCH_SESSIONS
# files (BENCH_MIB in all, default 1024) is published with `depot publish`,
# then read whole by as many sessions at once, one file each, every session
# keeping 16 file-blocks requests of 16 blocks in flight. Measured twice in
# one run: blocks from the block files the publish wrote, and the same
# version with its block files moved away, so that every block is compressed
# while serving (ContentServerCompressionLevel 1, the default). The client
# reads and takes the replies apart but does not inflate, so that the figures
# are the server's. Prints MB/s of file bytes, the server's CPU seconds and
# the ratios (block files / compressing). Nothing is asserted.
#
# The content is the system's own libraries and texts, repeated with a
# period far beyond zlib's window, so blocks compress as real files do.
#
# Usage: bench/netd_serve.sh [BUILD_DIR]
#   BENCH_MIB (default 1024), BENCH_SESSIONS (default 4)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
netd=$build/bin/korvo-netd
mib=${BENCH_MIB:-1024}
sessions=${BENCH_SESSIONS:-4}
[ -x "$netd" ] || { echo "$netd is missing: build first" >&2; exit 2; }

work=$(mktemp -d)
pid=
cleanup() {
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A corpus of about 64 MiB of libraries and texts, then each file made of it.
mkdir -p "$work/tree"
find /usr/lib /usr/share -xdev -type f -size +4k 2>/dev/null | sort | head -n 20000 |
    xargs cat 2>/dev/null | head -c $((64 << 20)) >"$work/corpus" || true
per=$(((mib << 20) / sessions))
for i in $(seq 1 "$sessions"); do
    while [ "$(stat -c %s "$work/tree/file$i" 2>/dev/null || echo 0)" -lt "$per" ]; do
        cat "$work/corpus" >>"$work/tree/file$i"
    done
    truncate -s "$per" "$work/tree/file$i"
done

"$netd" keygen "$work/root" >/dev/null
printf 'DirectoryServerPort=0\nConfigServerPort=0\nContentServerDirectoryPort=0\nPublicContentServerPort=0\nCellId=1\n' \
    >"$work/root/netd.cfg"
"$netd" app create "$work/root" 900 Bench >/dev/null
start=$(date +%s.%N)
"$netd" depot publish "$work/root" 900 "$work/tree"
end=$(date +%s.%N)
blocks_mib=$(du -cm "$work/root/depots/900/1/files/"*.blocks | tail -n1 | cut -f1)
echo "publish: $(awk "BEGIN {printf \"%.1f\", $end - $start}") s for $mib MiB (block files: $blocks_mib MiB)"

"$netd" serve "$work/root" --run-dir "$work/run" --log /dev/null >"$work/netd.out" 2>&1 &
pid=$!
for _ in $(seq 1 500); do [ -s "$work/run/ports" ] && break; sleep 0.02; done
port=$(awk '$1 == "cs-1" {print $2}' "$work/run/ports")

measure() {  # label
    local before after
    before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    python3 - "$port" "$sessions" "$work/tree" <<'PY' >"$work/client.out"
import os, selectors, socket, struct, sys, time
port, sessions, tree = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
BLOCK, DEPTH, PER = 32768, 16, 16

def exact(sock, n):
    out = b""
    while len(out) < n:
        got = sock.recv(n - len(out))
        if not got: raise SystemExit("server closed")
        out += got
    return out

class Session:
    def __init__(self, file_id, size):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        login = b"\0" + struct.pack(">I", 1)
        opening = b"\x09" + struct.pack(">IIII", 0, 0, 900, 1)
        self.sock.sendall(struct.pack(">I", 7) + struct.pack(">I", len(login)) + login +
                          struct.pack(">I", len(opening)) + opening)
        exact(self.sock, 1)
        exact(self.sock, struct.unpack(">xH", exact(self.sock, 3))[0])
        self.handle = struct.unpack(">9xI4x", exact(self.sock, 17))[0]
        self.file_id, self.blocks = file_id, (size + BLOCK - 1) // BLOCK
        self.next_block = self.in_flight = self.message = 0
        self.header, self.need, self.skip, self.left = b"", 17, 0, 0
        self.received = self.wire = 0
        self.sock.setblocking(False)
        self.request()

    def request(self):
        out = b""
        while self.in_flight < DEPTH and self.next_block < self.blocks:
            self.message += 1
            body = b"\x07" + struct.pack(">IIIIIB", self.handle, self.message, self.file_id, self.next_block, PER, 0)
            out += struct.pack(">I", len(body)) + body
            self.next_block += PER
            self.in_flight += 1
        if out: self.sock.sendall(out)

    def done(self):
        return self.in_flight == 0 and self.next_block >= self.blocks

    def feed(self, view):
        i, n = 0, len(view)
        self.wire += n
        while i < n:
            if self.skip:
                take = min(self.skip, n - i)
                self.skip -= take
                i += take
                if self.skip == 0: self.end_block()
                continue
            take = min(self.need - len(self.header), n - i)
            self.header += bytes(view[i:i + take])
            i += take
            if len(self.header) < self.need: continue
            if self.need == 17:
                self.left = struct.unpack(">9xI4x", self.header)[0]
                self.header, self.need = b"", 24
                if self.left == 0: self.end_reply()
            else:
                self.skip = struct.unpack(">8xI12x", self.header)[0]
                self.header = b""
                if self.skip == 0: self.end_block()

    def end_block(self):
        self.received += 1
        self.left -= 1
        if self.left == 0: self.end_reply()

    def end_reply(self):
        self.header, self.need = b"", 17
        self.in_flight -= 1
        self.request()

ids = {}
for line in open(os.path.join(tree, "..", "root", "depots", "900", "1", "ids.txt")):
    kind, _, rest = line.partition(" ")
    if kind == "F":
        file_id, _, path = rest.strip().partition(" ")
        ids[path] = int(file_id)
names = sorted(ids)[:sessions]
start = time.monotonic()
all_sessions = [Session(ids[name], os.path.getsize(os.path.join(tree, name))) for name in names]
selector = selectors.DefaultSelector()
for s in all_sessions: selector.register(s.sock, selectors.EVENT_READ, s)
buffer = memoryview(bytearray(1 << 20))
open_sessions = len(all_sessions)
while open_sessions:
    for key, _ in selector.select():
        s = key.data
        n = s.sock.recv_into(buffer)
        if n == 0: raise SystemExit("server closed")
        s.feed(buffer[:n])
        if s.done():
            selector.unregister(s.sock)
            open_sessions -= 1
seconds = time.monotonic() - start
for s in all_sessions:
    if s.received != s.blocks: raise SystemExit("%d of %d blocks arrived" % (s.received, s.blocks))
file_bytes = sum(os.path.getsize(os.path.join(tree, name)) for name in names)
print("%.3f %d %d" % (seconds, file_bytes, sum(s.wire for s in all_sessions)))
PY
    after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    read -r seconds bytes wire <"$work/client.out"
    cpu=$(awk "BEGIN {printf \"%.2f\", ($after - $before) / $(getconf CLK_TCK)}")
    mbs=$(awk "BEGIN {printf \"%.1f\", $bytes / 1000000 / $seconds}")
    echo "$1: $seconds s, $mbs MB/s of file bytes ($((wire >> 20)) MiB sent), server CPU $cpu s"
    eval "${2}_mbs=$mbs ${2}_cpu=$cpu"
}

measure "from block files" stored
mkdir "$work/away"
mv "$work/root/depots/900/1/files/"*.blocks "$work/away/"
measure "compressing while serving at level 1" fly
awk "BEGIN {printf \"ratios (block files / compressing): throughput %.2f, server CPU %.2f\\n\", \
    $stored_mbs / $fly_mbs, $stored_cpu / $fly_cpu}"
