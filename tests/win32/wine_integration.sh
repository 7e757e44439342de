#!/usr/bin/env bash
# The Windows programs against the Linux server: korvo.exe and
# KorvoAPIUpdater.dll run under Wine against korvo-netd on 127.0.0.1, side by
# side with the Linux korvo against the same server, and must agree:
#   1. korvo check, korvo self-update, korvo check: the same console lines
#      (line ends aside), the same exit statuses and the same files;
#   2. a second self-update whose package carries a newer KorvoAPIUpdater.dll
#      while korvo.exe has the old one loaded: the DLL is replaced (the loaded
#      one renamed aside), and the next start removes the old one;
#   3. korvo update of the two-depot demo application: the installation is
#      byte for byte the Linux one, also after a damaged file is repaired by
#      korvo verify and after an update to version 2;
#   4. the end-to-end tables of tests/integration with korvo.exe as the
#      client: every change of shape (shape_changes.sh; the cases that need
#      POSIX links, FIFOs or modes are skipped there) and real trees
#      (real_tree.sh, without the names Windows cannot hold and without modes).
#
#   tests/win32/wine_integration.sh --linux-build DIR --win32-build DIR
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
linux=$here/build
win32=$here/build-win32
while [ $# -gt 0 ]; do
    case $1 in
    --linux-build) linux=$(cd "$2" && pwd); shift 2 ;;
    --win32-build) win32=$(cd "$2" && pwd); shift 2 ;;
    *) echo "usage: $0 [--linux-build DIR] [--win32-build DIR]" >&2; exit 2 ;;
    esac
done
netd=$linux/bin/korvo-netd
export WINEPREFIX=${WINEPREFIX:-$win32/wineprefix} WINEDEBUG=-all
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

work=$(mktemp -d)
server=
# One Wine server for the whole run (persistent until killed here): a server
# that shuts down between two programs can drop the next one's connection.
# A server already running for the prefix (one that would shut down soon, or
# the test command's own) makes way for it.
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    [ -n "${KORVO_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The network: the updater's package version 7 carries this build's DLL
# (marked, so that each version's DLL differs) beside the demo files.
cp -r "$here/demo/network" "$work/network"
"$netd" keygen "$work/network" >/dev/null
make_package() {  # version
    mkdir -p "$work/pkg$1"
    cp -r "$here/demo/package/." "$work/pkg$1/"
    # Bytes after the image do not change how the DLL loads.
    { cat "$win32/bin/KorvoAPIUpdater.dll"; printf 'package version %s\n' "$1"; } >"$work/pkg$1/KorvoAPIUpdater.dll"
    "$netd" pkg publish "$work/network" KorvoAPIUpdater "$1" "$work/pkg$1" >/dev/null
}
make_package 7
mkdir -p "$work/game-v1/maps" "$work/music-v1"
printf 'demo game, version 1\n' >"$work/game-v1/game.bin"
printf 'map one\n' >"$work/game-v1/maps/one.map"
printf 'map two\n' >"$work/game-v1/maps/two.map"
head -c 300000 /dev/urandom >"$work/music-v1/theme.ogg"
"$netd" app create "$work/network" 500 'Demo Game' --install-dir demo --depot 500 --depot 501:music >/dev/null
"$netd" depot publish "$work/network" 500 "$work/game-v1" >/dev/null
"$netd" depot publish "$work/network" 501 "$work/music-v1" >/dev/null
"$netd" serve "$work/network" --run-dir "$work/run" --exit-after 900 >"$work/netd.out" 2>&1 &
server=$!
for _ in $(seq 1 200); do
    [ -f "$work/run/ports" ] && break
    sleep 0.05
done
[ -f "$work/run/ports" ] || { cat "$work/netd.out" >&2; exit 1; }

# Each side runs in a client directory of its own; korvo.exe and the DLL sit
# in the Windows one, as a game ships them.
mkdir -p "$work/linux" "$work/windows"
cp "$win32/bin/korvo.exe" "$win32/bin/KorvoAPIUpdater.dll" "$work/windows/"
export KORVO_CLIENT_CONFIG_FILE="$work/run/Korvo.cfg"
run() {  # side, output name, korvo arguments...; prints the exit status
    local side=$1 out=$2
    shift 2
    local status=0
    if [ "$side" = linux ]; then
        (cd "$work/linux" && KorvoInstallPath="$work/linux" "$linux/bin/korvo" "$@") >"$work/$out.$side" 2>&1 || status=$?
    else
        (cd "$work/windows" && KorvoInstallPath="$work/windows" wine "$work/windows/korvo.exe" "$@") \
            >"$work/$out.$side" 2>&1 || status=$?
    fi
    # Console lines of both sides without Windows line ends, and with each
    # side's own directory named alike.
    sed -i -e 's/\r$//' -e "s#$work/$side#<client>#g" "$work/$out.$side"
    echo "$status"
}
same_run() {  # output name, korvo arguments...
    local name=$1
    shift
    local ls ws
    ls=$(run linux "$name" "$@")
    ws=$(run windows "$name" "$@")
    if [ "$ls" != "$ws" ]; then
        fail "korvo $* exits $ls on Linux, $ws under Wine"
        cat "$work/$name.linux" "$work/$name.windows" >&2
    elif ! diff -u "$work/$name.linux" "$work/$name.windows" >&2; then
        fail "korvo $*: the console lines differ"
    else
        pass "korvo $*: exit status $ls and the same console lines"
    fi
}
listing() {  # directory, names to leave out...
    local dir=$1
    shift
    (cd "$dir" && find . -type f | sort | while read -r f; do
        local skip=0 n
        for n in "$@"; do [ "$f" = "./$n" ] && skip=1; done
        [ $skip = 1 ] || echo "$f $(sha256sum <"$f" | cut -c1-16)"
    done)
}

# 1. check, self-update, check.
same_run check1 check
same_run update7 self-update
same_run check2 check
# The client registry holds times spread at random (when each cached
# address is next refreshed): its keys and values must agree, times aside.
registry() {
    "$linux/bin/korvo" inspect registry "$1/ClientRegistry.blob" |
        sed -E 's/^( *[A-Za-z]*(Time|_timestamp)[A-Za-z]* = String: ).*/\1<time>/'
}
if diff <(listing "$work/linux" ClientRegistry.blob) <(listing "$work/windows" korvo.exe ClientRegistry.blob) >&2 &&
    diff <(registry "$work/linux") <(registry "$work/windows") >&2; then
    pass "self-update 7: the same files on both sides, and the same client registry but for its times"
else
    fail "self-update 7: the files differ"
fi
cmp -s "$work/pkg7/KorvoAPIUpdater.dll" "$work/windows/KorvoAPIUpdater.dll" \
    && pass "self-update 7 replaced the DLL" || fail "self-update 7 did not install the DLL of the package"

# 2. The DLL replaced while loaded.
make_package 8
status=$(run windows update8 self-update)
cat "$work/update8.windows"
if [ "$status" = 0 ] && cmp -s "$work/pkg8/KorvoAPIUpdater.dll" "$work/windows/KorvoAPIUpdater.dll"; then
    pass "self-update 8 replaced the loaded DLL"
else
    fail "self-update 8 (exit status $status) did not replace the loaded DLL"
fi
aside=$(cd "$work/windows" && ls | grep -c '^KorvoAPIUpdater\.dll\..*\.old$' || true)
echo "   DLLs set aside after the update: $aside"
status=$(run windows check3 check)
left=$(cd "$work/windows" && ls | grep -c '^KorvoAPIUpdater\.dll\..*\.old$' || true)
if [ "$status" = 1 ] && [ "$left" = 0 ]; then
    pass "the next start runs the new DLL (nothing to update) and removed the old one"
else
    fail "after self-update 8: check exits $status, $left old DLL(s) left"
    cat "$work/check3.windows" >&2
fi
ls "$work/windows" | grep -q '\.tmp$' && fail "temporary files left in the client directory"

# 3. The demo application: install, repair, update.
same_app() {  # step name, korvo arguments...
    local name=$1
    shift
    local ls ws
    ls=$(cd "$work" && "$linux/bin/korvo" "$@" "$work/game-linux" >"$work/$name.linux" 2>&1; echo $?)
    ws=$(cd "$work" && wine "$work/windows/korvo.exe" "$@" "$work/game-windows" >"$work/$name.windows" 2>&1; echo $?)
    if [ "$ls" != 0 ] || [ "$ws" != 0 ]; then
        fail "korvo $*: exit status $ls on Linux, $ws under Wine"
        tail -n 5 "$work/$name.linux" "$work/$name.windows" >&2
    elif diff <(listing "$work/game-linux") <(listing "$work/game-windows") >&2; then
        pass "korvo $*: the installation is byte for byte the Linux one"
    else
        fail "korvo $*: the installations differ"
    fi
}
same_app install update 500
printf 'garbage' >"$work/game-linux/maps/two.map"
printf 'garbage' >"$work/game-windows/maps/two.map"
same_app verify verify 500
cp -r "$work/game-v1" "$work/game-v2"
printf 'demo game, version 2\n' >"$work/game-v2/game.bin"
rm "$work/game-v2/maps/one.map"
printf 'map three\n' >"$work/game-v2/maps/three.map"
"$netd" depot publish "$work/network" 500 "$work/game-v2" >/dev/null
same_app upgrade update 500

# 4. The end-to-end tables, korvo.exe (with the build's DLL beside it, in a
# folder of its own) against a korvo-netd of their own.
mkdir -p "$work/e2e"
cp "$win32/bin/korvo.exe" "$win32/bin/KorvoAPIUpdater.dll" "$work/e2e/"
for script in shape_changes real_tree; do
    if "$here/tests/integration/$script.sh" --build "$linux" --korvo "wine $work/e2e/korvo.exe" >"$work/$script.out" 2>&1; then
        grep -E '^(PASS|SKIP) ' "$work/$script.out" | sed 's/^/   /'
        pass "$script.sh with korvo.exe"
    else
        sed 's/^/   /' "$work/$script.out" >&2
        fail "$script.sh with korvo.exe"
    fi
done

if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all Windows checks passed"
