#!/usr/bin/env bash
# Builds the project (if needed), starts korvo-netd on a scratch copy of the
# bundled demo network root (demo/network, free ports chosen at start) with
# demo/package published as version 7 of the updater's package, runs
# `korvo check`, `korvo self-update` and `korvo check` again in a fresh client
# directory with the client Korvo.cfg the server writes, lists the files that
# appeared, shows the server's request log, and stops the server.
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
