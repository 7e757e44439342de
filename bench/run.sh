#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs (time library, blob
# format, registry, loopback transfer through the message buffer against a
# plain socket copy, depot file verification and exclusion tests, the block
# checksum on one and two threads) and the package-against-unzip comparison.
# The comparisons with rsync over a whole installation (install_vs_rsync.sh,
# perf_table.sh) take minutes and a gigabyte of disk, so they run on their
# own. Not part of the test command. Results are printed; nothing is asserted.
#
# Usage: bench/run.sh [BUILD_DIR]   (default: build)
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
