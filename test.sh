#!/usr/bin/env bash
# Builds the project and runs every test:
#  1. the normal build (g++) and its whole test suite;
#  2. the 32-bit Windows build (mingw-w64; tools/setup/win32-deps.sh
#     installs the cross compiler and Wine and builds the static
#     dependencies once): its unit test suites under Wine, then korvo.exe and
#     KorvoAPIUpdater.dll under Wine against the Linux korvo-netd, side by
#     side with the Linux korvo (tests/win32/wine_integration.sh), and
#     korvo.exe as the client host of the several-machines test bed
#     (tests/multihost/multihost.sh);
#  3. a clang build with AddressSanitizer and UndefinedBehaviorSanitizer that
#     runs the parser and format tests again and each libFuzzer target for a
#     short fixed time (KORVO_FUZZ_SECONDS, default 20);
#  4. a clang build with ThreadSanitizer of the concurrent download tests
#     (several sessions and requests in flight against faulty servers) and
#     the session tests.
# Set KORVO_SKIP_WINDOWS=1 to skip stage 2, KORVO_SKIP_SANITIZE=1 to skip
# stages 3 and 4.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

if [ "${KORVO_SKIP_WINDOWS:-0}" != 1 ]; then
    tools/setup/win32-deps.sh >/dev/null
    cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build-win32 -j"$jobs"
    # The tests' own Wine prefix, made before the suites start in parallel,
    # and one Wine server kept running for the whole stage: a server that
    # shuts down between two programs can drop the next one's connection.
    export WINEPREFIX=$PWD/build-win32/wineprefix WINEDEBUG=-all
    mkdir -p "$WINEPREFIX"
    wineserver -p
    wineboot -i >/dev/null 2>&1 || true
    trap 'wineserver -k 2>/dev/null || true' EXIT
    ctest --test-dir build-win32 --output-on-failure -j"$jobs" --timeout 600
    tests/win32/wine_integration.sh --linux-build build --win32-build build-win32
    # korvo.exe on the client host of the several-machines test bed (skipped,
    # status 77, where network namespaces cannot be made).
    rc=0
    tests/multihost/multihost.sh --build build --win32-build build-win32 --cases '1 1w' || rc=$?
    [ "$rc" = 0 ] || [ "$rc" = 77 ] || exit "$rc"
    wineserver -k 2>/dev/null || true
    trap - EXIT
    unset WINEPREFIX WINEDEBUG
fi

if [ "${KORVO_SKIP_SANITIZE:-0}" = 1 ]; then exit 0; fi
if ! command -v clang++ >/dev/null; then
    echo "clang++ not found: sanitizer and fuzz stage skipped" >&2
    exit 1
fi
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKORVO_SANITIZE=ON -DKORVO_FUZZ=ON -DKORVO_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
# Parsers and formats under the sanitizers (tests labelled by binary name).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizer/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600 -R "${KORVO_SANITIZE_TESTS:-.}"
seconds=${KORVO_FUZZ_SECONDS:-20}
for fuzzer in build-asan/fuzz/*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus=tests/fuzz/corpus/$name
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "fuzzing $name for ${seconds}s"
    "$fuzzer" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 "$work" 2>&1 | tail -n 3
    rm -rf "$work"
done

# Concurrent downloads under ThreadSanitizer.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKORVO_TSAN=ON -DKORVO_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target korvo_integration_tests korvo_session_tests korvo-netd
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600 \
    -R "${KORVO_TSAN_TESTS:-DepotConcurrency|DepotInstall|SessionTest|BlockingSession}"
