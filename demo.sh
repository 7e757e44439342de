#!/usr/bin/env bash
# Builds the project (if needed), starts korvo-netd on a scratch copy of the
# bundled demo network root (demo/network, free ports chosen at start) with
# demo/package published as version 7 of the updater's package, runs
# `korvo check`, `korvo self-update` and `korvo check` again in a fresh client
# directory with the client Korvo.cfg the server writes, lists the files that
# appeared and shows the server's request log; then installs a demo
# application of two depots with `korvo update`, repairs a damaged file with
# `korvo verify`, publishes version 2 and updates again; and stops the server.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$here/build/bin
"$here/tools/setup/deps.sh"
# Always bring the three programs up to date (quick when nothing changed).
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" -j"$(nproc)" --target korvo korvo-netd KorvoAPIUpdater >/dev/null
work=$(mktemp -d)
cp -r "$here/demo/network" "$work/network"
# Keys are made per run and never kept in the repository.
"$bin/korvo-netd" keygen "$work/network" >/dev/null
# The updater's own package, version 7, built from demo/package and signed
# with this run's instance key.
"$bin/korvo-netd" pkg publish "$work/network" KorvoAPIUpdater 7 "$here/demo/package" >/dev/null
# A demo application of two depots: the game (depot 500) and its music,
# installed into the subdirectory "music" (depot 501), each signed with a key
# pair made here.
mkdir -p "$work/game-v1/maps" "$work/music-v1"
printf 'demo game, version 1\n' >"$work/game-v1/game.bin"
printf 'map one\n' >"$work/game-v1/maps/one.map"
printf 'map two\n' >"$work/game-v1/maps/two.map"
head -c 200000 /dev/zero | tr '\0' 'm' >"$work/music-v1/theme.ogg"
"$bin/korvo-netd" app create "$work/network" 500 'Demo Game' --install-dir demo --depot 500 --depot 501:music >/dev/null
"$bin/korvo-netd" depot publish "$work/network" 500 "$work/game-v1" >/dev/null
"$bin/korvo-netd" depot publish "$work/network" 501 "$work/music-v1" >/dev/null
"$bin/korvo-netd" serve "$work/network" --run-dir "$work/run" --log "$work/run/requests.log" \
    --exit-after 600 >"$work/netd.out" 2>&1 &
netd=$!
trap 'kill "$netd" 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
    [ -f "$work/run/ports" ] && break
    sleep 0.05
done
if [ ! -f "$work/run/ports" ]; then
    echo "korvo-netd did not start:" >&2
    cat "$work/netd.out" >&2
    exit 1
fi
echo "== korvo-netd serving $work/network on:"
sed 's/^/   /' "$work/run/ports"
mkdir -p "$work/client"
cd "$work/client"
export KorvoInstallPath="$work/client" KORVO_CLIENT_CONFIG_FILE="$work/run/Korvo.cfg"
check() {
    echo "== korvo check (in $work/client)"
    status=0
    "$bin/korvo" check || status=$?
    case $status in
    0) echo "(exit status 0: the updater's package must be updated)" ;;
    1) echo "(exit status 1: nothing to update)" ;;
    *) echo "(exit status $status: an error, see above)" ;;
    esac
}
check
echo "== korvo self-update"
if "$bin/korvo" self-update; then
    echo "(exit status 0: installed)"
else
    echo "(exit status $?: an error, see above)"
fi
check
echo "== files in the client directory"
(cd "$work/client" && ls -lR)
echo "== request log of korvo-netd"
sed 's/^/   /' "$work/run/requests.log"
echo "== korvo update 500 (Demo Game, two depots) into an empty directory"
"$bin/korvo" update 500 "$work/game"
echo "== damage maps/two.map, then korvo verify 500"
printf 'garbage' >"$work/game/maps/two.map"
"$bin/korvo" verify 500 "$work/game"
echo "== publish version 2 of the game depot (game.bin changed, maps/one.map removed, maps/three.map new)"
cp -r "$work/game-v1" "$work/game-v2"
printf 'demo game, version 2\n' >"$work/game-v2/game.bin"
rm "$work/game-v2/maps/one.map"
printf 'map three\n' >"$work/game-v2/maps/three.map"
"$bin/korvo-netd" depot publish "$work/network" 500 "$work/game-v2"
echo "== korvo update 500 again"
"$bin/korvo" update 500 "$work/game"
echo "== the installed game"
(cd "$work/game" && find . -type f | sort | while read -r f; do printf '   %-22s %s\n' "$f" "$(head -c 40 "$f" | tr -c '[:print:]' '.')"; done)

