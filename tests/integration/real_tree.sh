#!/usr/bin/env bash
# Real trees, end to end: copies of system trees made now (the system's
# documentation, a slice of its libraries with their symbolic links) are
# published with --follow-links and installed with korvo; then a second
# real tree (parts of the first removed, changed and added, the time zone
# data added, modes and shapes changed) is published and installed as the
# upgrade; then the installation is damaged (bytes changed, a file removed,
# a file replaced by a folder, modes changed) and checked with korvo verify.
# After each step the installation must equal the published tree as a
# client installs it (links followed; type, size, sha256 of every path,
# empty folders included, and on Linux the mode: 0755 with any execute bit,
# else 0644, write bits cleared for read-only files), with no part or
# temporary file left.
#
# Usage: tests/integration/real_tree.sh [--build DIR] [--korvo COMMAND]
#   Under Wine (--korvo "wine .../korvo.exe") the copies leave out the names
#   a Windows file system cannot hold, are published without
#   --allow-names-for linux, and modes are not compared.
# Environment: KORVO_REAL_TREE_DOCS (default /usr/share/doc) and
#   KORVO_REAL_TREE_DOC_MB (its size in MB with links followed; default
#   all, 50 under Wine), KORVO_REAL_TREE_LIBS (default
#   /usr/lib/x86_64-linux-gnu) and KORVO_REAL_TREE_LIB_MB (default 40, 25
#   under Wine), KORVO_REAL_TREE_ADDED (default /usr/share/zoneinfo).
# Prints one PASS or FAIL line per step; exit status 1 on any failure.
set -euo pipefail
. "$(dirname "$0")/e2e_setup.sh"
. "$here/tests/integration/real_tree_copy.sh"
docs=${KORVO_REAL_TREE_DOCS:-/usr/share/doc}
libs=${KORVO_REAL_TREE_LIBS:-/usr/lib/x86_64-linux-gnu}
# Wine costs each file an order of magnitude more than Linux: its copies
# are smaller, to keep the script within a few minutes there too.
if [ "$windows" = 1 ]; then doc_mb=${KORVO_REAL_TREE_DOC_MB:-50} lib_mb=${KORVO_REAL_TREE_LIB_MB:-25}
else doc_mb=${KORVO_REAL_TREE_DOC_MB:-0} lib_mb=${KORVO_REAL_TREE_LIB_MB:-40}; fi
added=${KORVO_REAL_TREE_ADDED:-/usr/share/zoneinfo}
for tree in "$docs" "$libs" "$added"; do
    [ -d "$tree" ] || { echo "$tree is missing: no real tree to copy" >&2; exit 2; }
done

# second_tree DIR DOCS: turns a copy of the first tree (with the added tree
# already in it) into the second: every fifth folder of DIR/DOCS left out,
# one folder made a file and one file a folder, every 97th file changed,
# every 50th with its execute bits flipped and every 70th made read-only;
# links whose target went are left out.
second_tree() {
    python3 - "$1" "$2" <<'PY'
import os, shutil, stat, sys
root = sys.argv[1]
docs = os.path.join(root, sys.argv[2])
folders = [n for n in sorted(os.listdir(docs)) if os.path.isdir(os.path.join(docs, n)) and not os.path.islink(os.path.join(docs, n))]
for name in folders[::5]:
    shutil.rmtree(os.path.join(docs, name))
folders = [n for n in folders if n not in folders[::5]]
# A folder becomes a file, a file becomes a folder.
shutil.rmtree(os.path.join(docs, folders[1]))
with open(os.path.join(docs, folders[1]), "w") as f:
    f.write("this folder is a file now\n")
files = sorted(os.path.join(d, n) for d, _, fs in os.walk(root) for n in fs if not os.path.islink(os.path.join(d, n)))
victim = files[len(files) // 3]
os.unlink(victim); os.mkdir(victim)
with open(os.path.join(victim, "inner.txt"), "w") as f:
    f.write("this file is a folder now\n")
files = [p for p in files if p != victim and not p.startswith(os.path.join(docs, folders[1]) + os.sep)]
for i, p in enumerate(files):
    if not os.path.exists(p):
        continue
    if i % 97 == 0:
        with open(p, "ab") as f:
            f.write(b"changed in the second tree %d\n" % i)
    mode = stat.S_IMODE(os.stat(p).st_mode)
    if i % 50 == 7:
        os.chmod(p, mode & ~0o111 if mode & 0o111 else mode | 0o755)
    if i % 70 == 3:
        os.chmod(p, stat.S_IMODE(os.stat(p).st_mode) & ~0o222)
for d, dirs, fs in os.walk(root):
    for name in dirs + fs:
        p = os.path.join(d, name)
        if os.path.islink(p) and not os.path.exists(p):
            os.unlink(p)
PY
}

failures=0
result() {  # step name, problem text ("" when it passed)
    if [ -z "$2" ]; then echo "PASS $1"; else echo "FAIL $1: $2"; failures=$((failures + 1)); fi
}
publish_options=(--follow-links)
[ "$windows" = 1 ] || publish_options+=(--allow-names-for linux)
app=150 dir=$work/dir
"$bin/korvo-netd" app create "$net" "$app" 'Real tree' >/dev/null

# step NAME COMMAND SOURCE: runs korvo COMMAND (update or verify) and checks
# the installation against the tree SOURCE; returns 1 when it failed.
step() {
    local name=$1 command=$2 source=$3 problem= status=0 start
    start=$(date +%s)
    client "$command" "$app" "$dir" || status=$?
    local seconds=$(($(date +%s) - start))
    if [ "$status" != 0 ]; then
        problem="korvo $command exits $status: $(tail -n 3 "$work/client.out" | tr '\n' ' ')"
    else
        [ -f "$source.list" ] || listing "$source" source >"$source.list"
        if ! same_tree "$source.list" "$dir" >"$work/why"; then
            # What korvo said besides its progress, for a clue.
            problem=$'\n'"$(cat "$work/why")"$'\n'"    korvo said:"$'\n'"$(grep -v '%' "$work/client.out" | grep . | head -n 6 | sed 's/^/      /')"
        fi
    fi
    result "$name ($seconds s)" "$problem"
    [ -z "$problem" ]
}
# reported WORD: the paths of korvo's "WORD PATH" lines, one a line, sorted,
# with "/" for a Windows separator.
reported() { { grep "^$1 " "$work/client.out" || true; } | sed "s/^$1 //; s#\\\\#/#g" | sort; }

start=$(date +%s)
copy_tree "$work/v1" "$doc_mb" "$docs"
copy_tree "$work/v1" "$lib_mb" "$libs"
# A few read-only files, which the second tree makes writable again.
find "$work/v1/$(basename "$libs")" -type f | sort | awk 'NR % 40 == 5' | xargs -r -d '\n' chmod a-w
echo "first tree: $(du -smL "$work/v1" | cut -f1) MiB, $(find -L "$work/v1" | wc -l) paths, $(find "$work/v1" -type l | wc -l) symbolic links ($(($(date +%s) - start)) s to copy)"
start=$(date +%s)
if publish "$app" "$work/v1" "${publish_options[@]}"; then
    result "publish the first tree ($(($(date +%s) - start)) s)" ""
    step "install the first tree" update "$work/v1" || true
else
    result "publish the first tree" "$(head -n 5 "$work/publish.out" | tr '\n' ' ')"
fi

cp -a "$work/v1" "$work/v2"
chmod -R u+w "$work/v2/$(basename "$libs")"
copy_tree "$work/v2" 0 "$added"
second_tree "$work/v2" "$(basename "$docs")"
echo "second tree: $(du -smL "$work/v2" | cut -f1) MiB, $(find -L "$work/v2" | wc -l) paths, $(find "$work/v2" -type l | wc -l) symbolic links"
start=$(date +%s)
upgraded=0
if publish "$app" "$work/v2" "${publish_options[@]}"; then
    result "publish the second tree ($(($(date +%s) - start)) s)" ""
    step "upgrade to the second tree" update "$work/v2" && upgraded=1
else
    result "publish the second tree" "$(head -n 5 "$work/publish.out" | tr '\n' ' ')"
fi
if [ "$upgraded" = 0 ]; then
    result "damage and verify" "not run: the second tree is not installed"
    exit 1
fi

# Damage: bytes changed in three files (two blocks of the largest), one
# removed, one replaced by a folder; on Linux one file unreadable and one
# given execute bits.
largest=$(cd "$dir" && find . -type f ! -name InstallRecord.blob -printf '%s %P\n' | sort -n | tail -n 1 | cut -d' ' -f2-)
mapfile -t files < <(cd "$dir" && find . -type f -size +1k ! -name InstallRecord.blob -printf '%P\n' | sort | grep -vxF "$largest")
n=${#files[@]}
damaged=("$largest" "${files[n / 7]}" "${files[n / 5]}")
removed=${files[n / 3]} replaced=${files[n / 2]}
python3 - "$dir" "${damaged[@]}" <<'PY'
import os, stat, sys
root = sys.argv[1]
for i, rel in enumerate(sys.argv[2:]):
    p = os.path.join(root, rel)
    size, mode = os.path.getsize(p), stat.S_IMODE(os.stat(p).st_mode)
    os.chmod(p, mode | 0o200)
    with open(p, "r+b") as f:
        for o in ([size // 3, size - 1] if i == 0 else [size // 2]):
            f.seek(o); b = f.read(1); f.seek(o); f.write(bytes([b[0] ^ 0xFF]))
    os.chmod(p, mode)
PY
rm -f "$dir/$removed"
rm -f "$dir/$replaced"; mkdir -p "$dir/$replaced/user"; echo 'in the way' >"$dir/$replaced/user/note.txt"
want_repaired=$(printf '%s\n' "${damaged[@]}" "$removed" "$replaced" | sort)
want_restored=
if [ "$windows" = 0 ]; then
    unreadable=${files[n * 2 / 3]}
    # The first file from five sixths on (in name order) that has mode 0644.
    executable=
    for ((k = 0; k < n; k++)); do
        candidate=${files[(n * 5 / 6 + k) % n]}
        [ "$(stat -c %a "$dir/$candidate")" = 644 ] && { executable=$candidate; break; }
    done
    [ -n "$executable" ] || { result "damage" "no installed file has mode 0644"; exit 1; }
    chmod 0000 "$dir/$unreadable"; chmod 0755 "$dir/$executable"
    want_restored=$(printf '%s\n' "$unreadable" "$executable" | sort)
fi
step "verify the damaged installation" verify "$work/v2" || true
if [ "$(reported repaired)" != "$want_repaired" ]; then
    result "verify reports what it repaired" "reported: $(grep '^repaired ' "$work/client.out" | tr '\n' ' ')expected repaired: $(echo $want_repaired)"
elif [ "$(reported 'restored mode')" != "$want_restored" ]; then
    result "verify reports what it repaired" "reported: $(grep '^restored mode ' "$work/client.out" | tr '\n' ' ')expected restored mode: $(echo $want_restored)"
else
    result "verify reports what it repaired" ""
fi
step "verify again" verify "$work/v2" &&
    result "the second verify repairs nothing" \
        "$([ -z "$(reported repaired)$(reported 'restored mode')" ] || grep -E '^(repaired|restored mode) ' "$work/client.out" | head -n 3 | tr '\n' ' ')"
echo "$failures step(s) failed"
[ "$failures" = 0 ]
