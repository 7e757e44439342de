#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs (time library, blob
# format, registry, loopback transfer through the message buffer against a
# plain socket copy, depot file verification and exclusion tests, the block
# checksum on one and two threads) and the package-against-unzip comparison.
# The comparisons with rsync over a whole installation (install_vs_rsync.sh,
# perf_table.sh) take minutes and a gigabyte of disk, so they run on their
# own. With KORVO_BENCH_NETD=1 the korvo-netd scripts come last: many
# clients at once against one and two content servers next to as many rsync
# clients (many_clients.sh, about a minute and 2 GiB of disk) and a content
# server killed or stopped mid-update (failover.sh, about two minutes). Not
# part of the test command. Results are printed; nothing is asserted.
#
# Usage: [KORVO_BENCH_NETD=1] bench/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target TimeBench BlobBench RegistryBench NetBench PkgBench DepotBench ChecksumBench >/dev/null
for program in TimeBench BlobBench RegistryBench NetBench DepotBench ChecksumBench; do
    echo "== $program"
    "$build/bench/$program"
done
echo "== package extraction against unzip"
bench/pkg_vs_unzip.sh "$build"
if [ "${KORVO_BENCH_NETD:-0}" = 1 ]; then
    cmake --build "$build" -j"$(nproc)" --target korvo korvo-netd KorvoAPIUpdater LatencyRelay >/dev/null
    echo "== many clients at once against rsync"
    bench/many_clients.sh "$build"
    echo "== content-server failover"
    bench/failover.sh "$build"
fi
