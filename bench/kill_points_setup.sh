# Sourced by the kill-point scripts: reads --points N and --build DIR (the
# default point count in $points, set before sourcing), checks that the
# programs are built, and makes a work directory that goes, with the server
# whose pid is in $netd, when the script ends. Sets here, bin, work.
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
while [ $# -gt 0 ]; do
    case $1 in
    --points) points=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--points N] [--build DIR]" >&2; exit 2 ;;
    esac
done
bin=$build/bin
for program in korvo korvo-netd libKorvoAPIUpdater.so; do
    [ -e "$bin/$program" ] || { echo "$bin/$program is missing: build first" >&2; exit 2; }
done
work=$(mktemp -d)
netd=
cleanup() {
    [ -n "$netd" ] && kill "$netd" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
