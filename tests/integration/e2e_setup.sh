# Sourced by the end-to-end scripts (shape_changes.sh, real_tree.sh): reads
# --build DIR (the Linux build with korvo-netd) and --korvo COMMAND (the
# client to drive, word-split, e.g. "wine .../korvo.exe"; default the
# build's korvo), checks the programs, makes a work directory, starts one
# korvo-netd on ports the system picks, and gives the helpers below. Both
# the work directory and the server go when the script ends
# (KORVO_KEEP_WORK=1 keeps the directory for a look after a failure).
#
# Sets: here, build, bin, korvo (array), windows (1 when the client is a
# Windows program), work, net (network root), run (its run directory,
# requests.log there), netd (server pid).
# Needs python3.

here=$(cd "$(dirname "$0")/../.." && pwd)
build=$here/build
korvo_command=
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --korvo) korvo_command=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--korvo COMMAND]" >&2; exit 2 ;;
    esac
done
bin=$build/bin
for program in korvo korvo-netd libKorvoAPIUpdater.so; do
    [ -e "$bin/$program" ] || { echo "$bin/$program is missing: build first" >&2; exit 2; }
done
read -r -a korvo <<<"${korvo_command:-$bin/korvo}"
windows=0
case ${korvo[*]} in *.exe*) windows=1 ;; esac

work=$(mktemp -d)
netd=
cleanup() {
    if [ -n "$netd" ]; then kill "$netd" 2>/dev/null || true; wait "$netd" 2>/dev/null || true; fi
    if [ -n "${KORVO_KEEP_WORK:-}" ]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The network: keys, every port chosen by the system, a request log. Apps
# and versions are added while it serves: the config server reloads netd.cfg
# and the content servers read the storage at each request.
net=$work/net
run=$work/run
mkdir -p "$net" "$run" "$work/client"
printf 'DirectoryServerPort=0\nConfigServerPort=0\nContentServerDirectoryPort=0\nPublicContentServerPort=0\nCellId=1\n' \
    >"$net/netd.cfg"
"$bin/korvo-netd" keygen "$net" >/dev/null
"$bin/korvo-netd" serve "$net" --run-dir "$run" --log "$run/requests.log" --log-level debug --exit-after 1800 >"$work/netd.out" 2>&1 &
netd=$!
for _ in $(seq 1 400); do [ -f "$run/ports" ] && break; sleep 0.05; done
[ -f "$run/ports" ] || { echo "korvo-netd did not start:" >&2; cat "$work/netd.out" >&2; exit 1; }
# A failed attempt retries soon: a fault shows as a failure, not as a wait.
printf 'UpdateRetryPauseSeconds=1\n' >>"$run/Korvo.cfg"
export KORVO_CLIENT_CONFIG_FILE=$run/Korvo.cfg

# client ARGS...: korvo with the network's settings and one client registry
# (in $work/client), run from $work so that no Korvo.cfg or appdir.txt of
# the caller applies. Output and errors (Windows line ends removed) in
# $work/client.out; returns korvo's exit status.
client() {
    local status=0
    (cd "$work" && KorvoInstallPath=$work/client "${korvo[@]}" "$@") >"$work/client.out" 2>&1 || status=$?
    sed -i 's/\r$//' "$work/client.out"
    return "$status"
}

# publish APPID DIR [OPTIONS...]: the tree DIR as the next version of depot
# APPID (the application is its own depot); output in $work/publish.out,
# returns korvo-netd's exit status.
publish() {
    local app=$1 dir=$2
    shift 2
    "$bin/korvo-netd" depot publish "$net" "$app" "$dir" "$@" >"$work/publish.out" 2>&1
}

# listing DIR KIND: one line per path below DIR, sorted: the path, then "d"
# for a directory, or "f SIZE SHA256 MODE" for a file (MODE "-" when modes
# are not compared), or "l TARGET", "p" (FIFO), "s", "?" for what an
# installation must never hold. Empty directories are listed too.
#   KIND source:    a published tree as a client must install it: symbolic
#                   links followed, mode 0755 when any execute bit is set
#                   else 0644, write bits cleared when none is set.
#   KIND installed: what is there, links not followed, the install record
#                   at the top left out.
# Modes are left out when the client is a Windows program, whose file
# system has only the read-only attribute.
listing() {
    python3 - "$1" "$2" "$windows" <<'PY'
import hashlib, os, stat, sys
root, kind, windows = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
out = []
def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()
def walk(rel):
    path = os.path.join(root, rel) if rel else root
    for name in sorted(os.listdir(path)):
        r = os.path.join(rel, name) if rel else name
        p = os.path.join(root, r)
        if kind == "installed" and not rel and name == "InstallRecord.blob":
            continue
        st = os.stat(p) if kind == "source" else os.lstat(p)
        shown = os.fsencode(r).decode("utf-8", "backslashreplace")
        if stat.S_ISDIR(st.st_mode):
            out.append(shown + "/ d")
            walk(r)
        elif stat.S_ISREG(st.st_mode):
            mode = stat.S_IMODE(st.st_mode)
            if kind == "source":
                mode = (0o755 if mode & 0o111 else 0o644) & (~0o222 if not mode & 0o222 else 0o777)
            out.append("%s f %d %s %s" % (shown, st.st_size, sha(p), "-" if windows else "%04o" % mode))
        elif stat.S_ISLNK(st.st_mode):
            out.append("%s l %s" % (shown, os.readlink(p)))
        elif stat.S_ISFIFO(st.st_mode):
            out.append(shown + " p")
        elif stat.S_ISSOCK(st.st_mode):
            out.append(shown + " s")
        else:
            out.append(shown + " ?")
walk("")
sys.stdout.write("".join(line + "\n" for line in out))
PY
}

# leftovers DIR: the part and temporary files below DIR, one a line.
leftovers() { find "$1" \( -name '*.korvo-part' -o -name '*.tmp' \) -print; }

# same_tree EXPECTED-LISTING DIR: DIR holds exactly the listing and no part
# or temporary file; prints the first differences otherwise.
same_tree() {
    local found; found=$(leftovers "$2")
    if [ -n "$found" ]; then echo "    part or temporary files left: $(echo "$found" | head -n 3 | tr '\n' ' ')"; return 1; fi
    listing "$2" installed >"$work/actual.list"
    diff "$1" "$work/actual.list" >"$work/listing.diff" && return 0
    echo "    tree differs from the expected one (< expected, > found):"
    head -n 8 "$work/listing.diff" | sed 's/^/      /'
    return 1
}

# blocks_fetched DEPOT FROM-LINE: "FILE-ID:FIRST:BLOCKS" for every
# file-blocks request of the depot in the request log after line FROM-LINE.
blocks_fetched() {
    tail -n +"$(($2 + 1))" "$run/requests.log" | { grep -o "command=7 depot=$1 version=[0-9]* file=[0-9]* first=[0-9]* blocks=[0-9]*" || true; } |
        sed -E 's/.* file=([0-9]+) first=([0-9]+) blocks=([0-9]+)/\1:\2:\3/' | sort -t: -k1,1n -k2,2n
}
log_lines() { wc -l <"$run/requests.log"; }

# file_id DEPOT PATH: the id the latest stored version gives the file at
# PATH (manifest form, "\" between components).
file_id() {
    local version; version=$(ls "$net/depots/$1" | grep -E '^[0-9]+$' | sort -n | tail -n 1)
    P=$2 awk '$1 == "F" && substr($0, length($1 $2) + 3) == ENVIRON["P"] { print $2 }' "$net/depots/$1/$version/ids.txt"
}
