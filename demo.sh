#!/usr/bin/env bash
# Builds the project (if needed), starts korvo-netd on a scratch copy of the
# bundled demo network root (demo/network, free ports chosen at start), runs
# `korvo check` in a fresh client directory with the client Korvo.cfg the
# server writes, shows the server's request log, and stops the server.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$here/build/bin
if [ ! -x "$bin/korvo" ] || [ ! -x "$bin/korvo-netd" ]; then
    cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$here/build" -j"$(nproc)"
fi
work=$(mktemp -d)
cp -r "$here/demo/network" "$work/network"
# Keys are made per run and never kept in the repository.
"$bin/korvo-netd" keygen "$work/network" >/dev/null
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
echo "== korvo check (in $work/client)"
if "$bin/korvo" check; then
    echo "(exit status 0: the updater's package must be updated)"
else
    echo "(exit status $?)"
fi
echo "== request log of korvo-netd"
sed 's/^/   /' "$work/run/requests.log"
