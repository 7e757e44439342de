#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs (time library, blob
# format, registry, loopback transfer through the message buffer against a
# plain socket copy, depot file verification and exclusion tests) and the
# package-against-unzip comparison. Not part of the
# test command. Results are printed; nothing is asserted.
#
# Usage: bench/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target TimeBench BlobBench RegistryBench NetBench PkgBench DepotBench >/dev/null
for program in TimeBench BlobBench RegistryBench NetBench DepotBench; do
    echo "== $program"
    "$build/bench/$program"
done
echo "== package extraction against unzip"
bench/pkg_vs_unzip.sh "$build"
