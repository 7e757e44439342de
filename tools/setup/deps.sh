#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run its
# demo, and nothing when they are all present already (a dpkg query, no
# network). Used by .ci/run, ./demo.sh and ./test.sh.
#
#   tools/setup/deps.sh          install what is missing (apt-get; through sudo when not root)
#   tools/setup/deps.sh --list   print the package list and exit
set -euo pipefail

packages=(
    build-essential cmake pkg-config      # compilers and the build
    ccache                                # compiler cache: a rebuild of unchanged sources costs nothing
    zlib1g-dev libcrypto++-dev            # the library's two dependencies
    libdeflate-dev                        # fast block checksums and block inflate on the content path
    libgtest-dev libgmock-dev             # unit and integration tests
    libbenchmark-dev                      # benchmarks
    libcli11-dev                          # command-line parsing of korvo and korvo-netd
    clang libclang-rt-14-dev              # sanitizer builds and libFuzzer targets
    unzip zip                             # package-extraction benchmark peer
    python3 python3-cryptography          # fixtures and independent cross-checks in tests
    glusterfs-server glusterfs-client     # shared storage of the several-machines test bed (tests/multihost)
    prometheus                            # promtool checks korvo-netd's metrics; one test scrapes them with the server
    systemd                               # systemd-analyze verify of korvo-netd's service units
    iproute2                              # its network namespaces and veth pairs (ip)
)

if [ "${1:-}" = --list ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null; then
    echo "deps: missing packages and no apt-get to install them: ${missing[*]}" >&2
    exit 1
fi
sudo_cmd=()
if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "deps: missing packages (${missing[*]}); run as root or install sudo" >&2
        exit 1
    fi
    sudo_cmd=(sudo)
fi
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq || echo "deps: apt-get update failed; trying the install with the lists at hand" >&2
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "deps: done" >&2
