#!/usr/bin/env bash
# Builds the project (if needed) and runs the updater against the embedded
# default configuration in a fresh scratch directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$here/build/bin/korvo" ]; then
    cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$here/build" -j"$(nproc)"
fi
work=$(mktemp -d)
cd "$work"
echo "== korvo check (in $work)"
"$here/build/bin/korvo" check || echo "(exit status $?)"
