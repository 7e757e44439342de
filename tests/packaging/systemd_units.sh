#!/usr/bin/env bash
# Checks the systemd units of korvo-netd (packaging/systemd):
#  - `systemd-analyze verify` accepts korvo-netd.service and an instance of
#    korvo-netd@.service without a word (an unknown or misspelt directive is
#    only a warning there, so any output fails the check), with ExecStart
#    pointed at the build's korvo-netd;
#  - the ExecStart line of each, with its variables and %i filled in as
#    systemd fills them, starts korvo-netd on a fresh root, which serves and
#    ends cleanly (so the options the units pass stay valid).
# Exit status 77 (skipped) when systemd-analyze is not there.
#
# Usage: tests/packaging/systemd_units.sh [--build DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$here/build
[ "${1:-}" = --build ] && build=$(cd "$2" && pwd)
netd=$build/bin/korvo-netd
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not found (no systemd on this machine): unit checks skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

units=$work/units
mkdir -p "$units"
for unit in korvo-netd.service korvo-netd@.service; do
    sed "s|/usr/bin/korvo-netd|$netd|" "$here/packaging/systemd/$unit" >"$units/$unit"
done
failed=0
for name in korvo-netd.service korvo-netd@front.service; do
    if ! output=$(cd "$units" && systemd-analyze verify --man=no "./$name" 2>&1) || [ -n "$output" ]; then
        echo "FAIL systemd-analyze verify $name:"
        echo "$output"
        failed=1
    else
        echo "PASS systemd-analyze verify $name"
    fi
done

# The ExecStart line as systemd runs it: ${VAR} and $VAR from the unit's
# Environment= (and the runtime directory), %i the instance.
root=$work/root
"$netd" keygen "$root" >/dev/null
printf 'Host.front Roles=directory,config,csds,public-content,cs\n' >>"$root/netd.cfg"
for unit in korvo-netd.service korvo-netd@.service; do
    run=$work/run-${unit%%.*}
    mkdir -p "$run"
    line=$(sed -n 's/^ExecStart=//p' "$units/$unit")
    line=${line//'${KORVO_NETD_ROOT}'/$root}
    line=${line//'${RUNTIME_DIRECTORY}'/$run}
    line=${line//'$KORVO_NETD_OPTIONS'/--log-level warn}
    line=${line//'%i'/front}
    # shellcheck disable=SC2086  # word splitting as systemd does
    if $line --exit-after 1 >"$run/out" 2>&1 && [ ! -e "$run/korvo-netd.pid" ] && [ ! -e "$run/ports" ]; then
        echo "PASS $unit: its ExecStart serves and ends cleanly"
    else
        echo "FAIL $unit: its ExecStart ($line) did not serve and end cleanly:"
        cat "$run/out"
        failed=1
    fi
done
exit "$failed"
