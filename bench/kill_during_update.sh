#!/usr/bin/env bash
# Kills a first `korvo self-update` into an empty directory with SIGKILL at
# evenly spread moments of its run, then runs it again without interruption,
# and checks after every point that the rerun succeeded, that `korvo check`
# then finds nothing to update, and that no temporary file is left in the
# client directory. The network is a korvo-netd started here on 127.0.0.1
# serving a package of several files, some of a few MiB (so that a kill
# lands in the download and in the extraction alike).
#
# Usage: bench/kill_during_update.sh [--points N] [--build DIR]   (default: 100 points, build)
# Prints one line per point and a summary; exit status 1 when a point failed.
set -euo pipefail
points=100
. "$(dirname "$0")/kill_points_setup.sh"

# The network: one package of a few files, two of them large and incompressible.
mkdir -p "$work/network" "$work/package/sub"
printf 'DirectoryServerPort=0\nConfigServerPort=0\nContentServerDirectoryPort=0\nCellId=1\n' >"$work/network/netd.cfg"
"$bin/korvo-netd" keygen "$work/network" >/dev/null
head -c $((6 << 20)) /dev/urandom >"$work/package/KorvoAPIUpdater.dll"
head -c $((3 << 20)) /dev/urandom >"$work/package/sub/data.bin"
echo "tool" >"$work/package/korvo-tool.exe"
echo "readme" >"$work/package/sub/readme.txt"
"$bin/korvo-netd" pkg publish "$work/network" KorvoAPIUpdater 7 "$work/package" --level 1 >/dev/null
"$bin/korvo-netd" serve "$work/network" --run-dir "$work/run" --log "$work/run/requests.log" --log-level debug >"$work/netd.out" 2>&1 &
netd=$!
for _ in $(seq 1 200); do [ -f "$work/run/ports" ] && break; sleep 0.05; done
[ -f "$work/run/ports" ] || { cat "$work/netd.out" >&2; exit 1; }
export KORVO_CLIENT_CONFIG_FILE=$work/run/Korvo.cfg

# One uninterrupted run gives the length of a run.
mkdir "$work/probe"
start=$(date +%s%N)
(cd "$work/probe" && KorvoInstallPath=$work/probe "$bin/korvo" self-update >/dev/null)
length_ns=$(($(date +%s%N) - start))
echo "uninterrupted run: $((length_ns / 1000000)) ms; killing at $points points across it"

failed=0
for i in $(seq 1 "$points"); do
    client=$work/client-$i
    mkdir "$client"
    delay_ns=$((length_ns * i / (points + 1)))
    (cd "$client" && KorvoInstallPath=$client exec "$bin/korvo" self-update >/dev/null 2>&1) &
    victim=$!
    sleep "$(printf '%d.%09d' $((delay_ns / 1000000000)) $((delay_ns % 1000000000)))"
    kill -9 "$victim" 2>/dev/null || true
    wait "$victim" 2>/dev/null || true
    problem=""
    if ! out=$(cd "$client" && KorvoInstallPath=$client "$bin/korvo" self-update 2>&1); then
        problem="rerun failed: $(echo "$out" | tail -n 1)"
    else
        set +e
        (cd "$client" && KorvoInstallPath=$client "$bin/korvo" check >/dev/null 2>&1)
        status=$?
        set -e
        if [ "$status" != 1 ]; then
            problem="check after the rerun exited $status"
        elif leftovers=$(find "$client" -name '*.tmp' | head -n 3) && [ -n "$leftovers" ]; then
            problem="temporary files left: $leftovers"
        elif ! cmp -s "$client/KorvoAPIUpdater.dll" "$work/package/KorvoAPIUpdater.dll" ||
            ! cmp -s "$client/sub/data.bin" "$work/package/sub/data.bin"; then
            problem="installed files differ from the package"
        fi
    fi
    if [ -n "$problem" ]; then
        failed=$((failed + 1))
        echo "point $i (at $((delay_ns / 1000000)) ms): FAILED: $problem"
    else
        echo "point $i (at $((delay_ns / 1000000)) ms): ok"
    fi
    rm -rf "$client"
done
echo "$((points - failed)) of $points points recovered"
[ "$failed" = 0 ]
