#!/usr/bin/env bash
# Kills `korvo update` of a two-depot application with SIGKILL at evenly
# spread moments of its run (preparation, download and installation alike),
# then runs it again without interruption, and checks after every point that
# the rerun succeeded and left exactly the published tree (plus the install
# record, nothing else: no part or temporary file). Half of the points kill a
# fresh install, half an upgrade from version 1 to 2. Also reports the bytes
# the content servers sent for the reruns against a clean install, to show
# that partly downloaded files are reused.
#
# Usage: bench/kill_during_app_update.sh [--points N] [--build DIR]   (default: 200 points, build)
# Exit status 1 when a point failed.
set -euo pipefail
points=200
. "$(dirname "$0")/kill_points_setup.sh"

# Two depots: 600 (game) and 601 (mounted as "data"), version 1 and 2 of 600.
mkdir -p "$work/net" "$work/v1/bin" "$work/v2/bin" "$work/data"
printf 'DirectoryServerPort=0\nConfigServerPort=0\nContentServerDirectoryPort=0\nCellId=1\n' >"$work/net/netd.cfg"
"$bin/korvo-netd" keygen "$work/net" >/dev/null
for i in $(seq 1 6); do head -c $((i * 700000)) /dev/urandom >"$work/v1/bin/part$i.bin"; done
printf 'readme\n' >"$work/v1/readme.txt"
head -c 3000000 /dev/urandom >"$work/data/assets.pak"
cp -r "$work/v1/." "$work/v2/"
head -c 2500000 /dev/urandom >"$work/v2/bin/part2.bin"
head -c 1500000 /dev/urandom >"$work/v2/bin/new.bin"
rm "$work/v2/bin/part5.bin"
"$bin/korvo-netd" app create "$work/net" 600 Kill --depot 600 --depot 601:data >/dev/null
"$bin/korvo-netd" depot publish "$work/net" 600 "$work/v1" >/dev/null
"$bin/korvo-netd" depot publish "$work/net" 601 "$work/data" >/dev/null
"$bin/korvo-netd" serve "$work/net" --run-dir "$work/run" --log "$work/run/requests.log" --log-level debug >"$work/netd.out" 2>&1 &
netd=$!
for _ in $(seq 1 200); do [ -f "$work/run/ports" ] && break; sleep 0.05; done
[ -f "$work/run/ports" ] || { cat "$work/netd.out" >&2; exit 1; }
export KORVO_CLIENT_CONFIG_FILE=$work/run/Korvo.cfg

sent() {  # bytes the content servers sent for file blocks so far
    { grep -o 'command=7 .*bytes=[0-9]*' "$work/run/requests.log" || true; } | sed 's/.*bytes=//' | awk '{s += $1} END {print s + 0}'
}
expected() {  # the tree a finished install of version $1 must hold
    local v=$1 out=$2
    rm -rf "$out"; mkdir -p "$out/data"
    cp -r "$work/v$v/." "$out/"; cp -r "$work/data/." "$out/data/"
}
matches() {  # installed tree $1 equals the published tree of version $2
    expected "$2" "$work/expect"
    diff -r -q -x InstallRecord.blob "$work/expect" "$1" >/dev/null &&
        [ -z "$(find "$1" -name '*.korvo-part' -o -name '*.tmp' | head -n 1)" ]
}
update() {  # korvo update into $1 (its registry beside it); output in $work/update.out
    KorvoInstallPath=$1.reg "$bin/korvo" update 600 "$1" >"$work/update.out" 2>&1
}

# Lengths of clean runs: a fresh install of version 1, and the upgrade to 2.
mkdir -p "$work/probe.reg"
before=$(sent); start=$(date +%s%N); update "$work/probe"; fresh_ns=$(($(date +%s%N) - start)); clean_bytes=$(($(sent) - before))
echo "clean fresh install: $((fresh_ns / 1000000)) ms, $clean_bytes bytes of file blocks"
points_fresh=$((points / 2))
failed=0 rerun_bytes=0
run_point() {  # index, kind (fresh|upgrade), delay in ns
    local i=$1 kind=$2 delay=$3 client=$work/client-$1
    rm -rf "$client" "$client.reg"; mkdir -p "$client.reg"
    # An upgrade starts from a copy of a finished install of version 1.
    if [ "$kind" = upgrade ]; then cp -a "$work/installed-v1/." "$client/"; cp -a "$work/installed-v1.reg/." "$client.reg/"; fi
    (KorvoInstallPath=$client.reg exec "$bin/korvo" update 600 "$client" >/dev/null 2>&1) &
    local victim=$!
    sleep "$(printf '%d.%09d' $((delay / 1000000000)) $((delay % 1000000000)))"
    kill -9 "$victim" 2>/dev/null || true
    wait "$victim" 2>/dev/null || true
    local b0; b0=$(sent)
    local problem=""
    if ! update "$client"; then
        problem="rerun failed: $(tail -n 2 "$work/update.out" | tr '\n' ' ')"
    elif ! matches "$client" "$version"; then
        problem="installed tree differs from version $version, or leftovers: $(
            diff -r -q -x InstallRecord.blob "$work/expect" "$client" 2>&1 | head -n 5 | tr '\n' ' ')$(
            find "$client" -name '*.korvo-part' -o -name '*.tmp' | head -n 5 | tr '\n' ' ')"
    fi
    [ "$kind" = fresh ] && rerun_bytes=$((rerun_bytes + $(sent) - b0))
    if [ -n "$problem" ]; then
        failed=$((failed + 1)); echo "point $i ($kind, at $((delay / 1000000)) ms): FAILED: $problem"
    else
        echo "point $i ($kind, at $((delay / 1000000)) ms): ok"
    fi
    rm -rf "$client" "$client.reg"
}
version=1
for i in $(seq 1 "$points_fresh"); do run_point "$i" fresh $((fresh_ns * i / (points_fresh + 1))); done
# A finished install of version 1 to upgrade from, then version 2.
mkdir -p "$work/installed-v1.reg"; update "$work/installed-v1"
"$bin/korvo-netd" depot publish "$work/net" 600 "$work/v2" >/dev/null
version=2
rm -rf "$work/probe2" "$work/probe2.reg"; cp -a "$work/installed-v1" "$work/probe2"; cp -a "$work/installed-v1.reg" "$work/probe2.reg"
start=$(date +%s%N); update "$work/probe2"; upgrade_ns=$(($(date +%s%N) - start))
matches "$work/probe2" 2 || { echo "a clean upgrade does not give version 2" >&2; exit 1; }
echo "clean upgrade: $((upgrade_ns / 1000000)) ms"
points_upgrade=$((points - points_fresh))
for i in $(seq 1 "$points_upgrade"); do run_point $((points_fresh + i)) upgrade $((upgrade_ns * i / (points_upgrade + 1))); done
echo "bytes of file blocks for the $points_fresh fresh reruns: $rerun_bytes (a clean install each: $clean_bytes)"
echo "$((points - failed)) of $points points recovered"
[ "$failed" = 0 ]
