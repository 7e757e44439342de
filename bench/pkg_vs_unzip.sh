#!/usr/bin/env bash
# Extraction speed of a package archive against unzip, measured in the same run.
#
# Generates 500 files of 200 MiB in total (text, structured binary, already
# compressed and mixed content), packs them as a .pkg and, with zip, as a .zip
# at the same compression level, then extracts each into an empty directory
# several times, alternating, and prints the best times and their ratio. The
# package is extracted twice over: as the updater installs it (every file
# flushed to the device before it replaces its target) and without the flush,
# which is what unzip does; unzip is also timed with one `sync` after it, the
# same durability as the flushed extraction.
#
# Usage: bench/pkg_vs_unzip.sh [BUILD_DIR]   (default: build; PkgBench is built there)
# Environment: PKG_BENCH_MIB (200), PKG_BENCH_FILES (500), PKG_BENCH_LEVEL (9),
#              PKG_BENCH_ROUNDS (3), PKG_BENCH_WORK (a new directory under $TMPDIR or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${PKG_BENCH_MIB:-200}
files=${PKG_BENCH_FILES:-500}
level=${PKG_BENCH_LEVEL:-9}
rounds=${PKG_BENCH_ROUNDS:-3}

for tool in zip unzip; do
    command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
if [ ! -d "$build" ]; then cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi
cmake --build "$build" --target PkgBench >/dev/null
bench=$build/bench/PkgBench

work=${PKG_BENCH_WORK:-$(mktemp -d)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

echo "generating $files files, $mib MiB in $work"
"$bench" gen "$work/data" "$mib" "$files" 1
echo "packing at compression level $level"
"$bench" create "$work/files.pkg" "$work/data" "$level"
(cd "$work/data" && zip -q -r "-$level" ../files.zip .)
printf 'data %s bytes, package %s bytes, zip %s bytes\n' "$(find "$work/data" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')" \
    "$(stat -c %s "$work/files.pkg")" "$(stat -c %s "$work/files.zip")"

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }
pkg_times=() pkg_nosync_times=() unzip_times=() unzip_sync_times=()
for ((round = 1; round <= rounds; round++)); do
    rm -rf "$work/out"
    pkg_times+=("$("$bench" extract "$work/files.pkg" "$work/out")")
    rm -rf "$work/out"
    pkg_nosync_times+=("$("$bench" extract "$work/files.pkg" "$work/out" --no-fsync)")
    diff -r -q "$work/data" "$work/out" >/dev/null
    rm -rf "$work/out"
    sync
    start=$(now)
    unzip -q "$work/files.zip" -d "$work/out"
    unzip_times+=("$(since "$start")")
    sync
    unzip_sync_times+=("$(since "$start")")
    # Same result both ways.
    diff -r -q "$work/data" "$work/out" >/dev/null
done
rm -rf "$work/out"

pkg=$(best "${pkg_times[@]}")
pkg_nosync=$(best "${pkg_nosync_times[@]}")
unz=$(best "${unzip_times[@]}")
unz_sync=$(best "${unzip_sync_times[@]}")
printf 'best of %d rounds:\n' "$rounds"
printf '  pkg extract (flushed, as installed)  %8.3f s\n' "$pkg"
printf '  pkg extract (no flush)               %8.3f s\n' "$pkg_nosync"
printf '  unzip                                %8.3f s\n' "$unz"
printf '  unzip + sync                         %8.3f s\n' "$unz_sync"
awk -v p="$pkg" -v n="$pkg_nosync" -v u="$unz" -v s="$unz_sync" \
    'BEGIN { printf "ratio pkg/unzip: %.2f (flushed), %.2f (no flush); flushed / (unzip + sync): %.2f\n", p / u, n / u, p / s }' 
