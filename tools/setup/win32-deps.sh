#!/usr/bin/env bash
# Prepares everything the 32-bit Windows build needs, and nothing that is
# already there:
#   - Debian packages: the mingw-w64 i686 cross compiler (posix threads), its
#     zlib, and Wine (32-bit, which needs the i386 architecture);
#   - Crypto++ and libdeflate built from Debian's source packages as static
#     libraries for i686-w64-mingw32, and GoogleTest from the sources that
#     libgtest-dev installs. These are built once and cached.
#
#   tools/setup/win32-deps.sh            install and build what is missing;
#                                        prints the cache folder last
#   tools/setup/win32-deps.sh --prefix   print the cache folder and exit
#
# The cache is $KORVO_WIN32_DEPS, else ${XDG_CACHE_HOME:-~/.cache}/korvo/win32-deps.
# The deb-src entries are made at run time from the machine's own apt sources
# in a private folder, with private package lists, so the machine's apt
# configuration is left as it is and no archive address is kept here.
set -euo pipefail

prefix=${KORVO_WIN32_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/korvo/win32-deps}
if [ "${1:-}" = --prefix ]; then echo "$prefix"; exit 0; fi

here=$(cd "$(dirname "$0")" && pwd)
sudo_cmd=()
[ "$(id -u)" = 0 ] || sudo_cmd=(sudo)

packages=(g++-mingw-w64-i686-posix libz-mingw-w64-dev wine wine32 dpkg-dev cmake libgtest-dev libcli11-dev)
missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "win32-deps: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${sudo_cmd[@]}" dpkg --add-architecture i386
    fi
    "${sudo_cmd[@]}" apt-get update -qq || echo "win32-deps: apt-get update failed; trying with the lists at hand" >&2
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The compilers with posix threads (std::thread, std::mutex).
host=i686-w64-mingw32
CXX=$(command -v $host-g++-posix)
CC=$(command -v $host-gcc-posix)

mkdir -p "$prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# apt-get source with a private deb-src list made from the machine's sources.
fetch_source() {
    local package=$1
    if [ ! -d "$work/apt" ]; then
        mkdir -p "$work/apt/sources" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
        local n=0 f
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            sed 's/^Types:.*/Types: deb-src/' "$f" > "$work/apt/sources/src$n.sources"
            n=$((n + 1))
        done
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" > "$work/apt/sources/src$n.list"
            n=$((n + 1))
        done
    fi
    local opts=(-o Dir::Etc::SourceParts="$work/apt/sources" -o Dir::Etc::SourceList=/dev/null
                -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
                -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    if [ ! -f "$work/apt/updated" ]; then
        apt-get "${opts[@]}" update -qq
        touch "$work/apt/updated"
    fi
    (cd "$work" && apt-get "${opts[@]}" source -qq --download-only "$package" >/dev/null \
        && dpkg-source -x --no-check ./"$package"_*.dsc "src-$package" >/dev/null 2>&1) \
        || (cd "$work" && apt-get "${opts[@]}" source -qq "$package" >/dev/null)
    local dir
    dir=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "*$package*" ! -name apt | head -n 1)
    [ -n "$dir" ] || { echo "win32-deps: no source of $package" >&2; exit 1; }
    echo "$dir"
}

# Crypto++, static, with the same compiler flags as the project.
if [ ! -f "$prefix/lib/libcryptopp.a" ]; then
    echo "win32-deps: building Crypto++ for $host (about 2 minutes)" >&2
    src=$(fetch_source libcrypto++)
    make -C "$src" -f GNUmakefile -j"$(nproc)" CXX="$CXX" AR=$host-ar RANLIB=$host-ranlib \
        CXXFLAGS="-DNDEBUG -O2 -D_WIN32_WINNT=0x0601" static >/dev/null 2>"$work/cryptopp.log" \
        || { tail -n 30 "$work/cryptopp.log" >&2; exit 1; }
    mkdir -p "$prefix/include/cryptopp" "$prefix/lib"
    cp "$src"/*.h "$prefix/include/cryptopp/"
    # Debian's packaging names the archive libcrypto++.a; upstream, libcryptopp.a.
    cp "$(ls "$src"/libcrypto*.a | head -n 1)" "$prefix/lib/libcryptopp.a"
fi

# libdeflate, static.
if [ ! -f "$prefix/lib/libdeflate.a" ]; then
    echo "win32-deps: building libdeflate for $host" >&2
    src=$(fetch_source libdeflate)
    if [ -f "$src/CMakeLists.txt" ]; then
        cmake -S "$src" -B "$work/deflate" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC" \
            -DCMAKE_BUILD_TYPE=Release -DLIBDEFLATE_BUILD_SHARED_LIB=OFF -DLIBDEFLATE_BUILD_GZIP=OFF \
            -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
        cmake --build "$work/deflate" -j"$(nproc)" >/dev/null
        cmake --install "$work/deflate" >/dev/null
    else
        # Its Makefile names the static library for Windows libdeflatestatic.lib.
        make -C "$src" -j"$(nproc)" CC="$CC" AR=$host-ar libdeflatestatic.lib >/dev/null
        mkdir -p "$prefix/include" "$prefix/lib"
        cp "$src/libdeflate.h" "$prefix/include/"
        cp "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
    fi
fi

# GoogleTest and GoogleMock, static, from the sources of libgtest-dev.
if [ ! -f "$prefix/lib/libgtest.a" ]; then
    echo "win32-deps: building GoogleTest for $host" >&2
    cmake -S /usr/src/googletest -B "$work/gtest" -DCMAKE_SYSTEM_NAME=Windows \
        -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$work/gtest" -j"$(nproc)" >/dev/null
    cmake --install "$work/gtest" >/dev/null
fi

# CLI11 (korvo's argument parsing) is header-only: the cross build uses the
# headers of libcli11-dev.
if [ ! -f "$prefix/include/CLI/CLI.hpp" ]; then
    mkdir -p "$prefix/include"
    cp -r /usr/include/CLI "$prefix/include/"
fi

echo "$prefix"
