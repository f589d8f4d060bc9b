#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs every test suite this machine can run:
#   host      the library and its tests, warnings as errors
#   sanitize  the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   mipsel    the board's build (mipsel-linux-gnu), its tests under qemu-mipsel,
#             where g++-mipsel-linux-gnu and qemu-user are installed
#   mipsel-time64  the same built with a 64-bit time_t and file offsets
#   musl      the library and its C tests built on Debian's musl for mipsel,
#             under qemu-mipsel with musl's loader
#   board     Debian's Malta kernel under qemu-system-mipsel running the board
#             builds on its own UART driver, against the host's simulator (the
#             emulator pinned to one CPU; a run that failed while its timer
#             froze is run once more: README, "The board suite and the
#             emulator's frozen timer")
#             (musl and board need Debian's mipsel packages unpacked in
#             build/debs: cmake/fetch-board-debs.sh, run as root, fetches them)
#   valgrind  the host suite's test programs under memcheck, where valgrind is installed
#   fuzz      the receiver's fuzz target for a minute (ZELDTU_FUZZ_SECONDS), where clang is
#   packaging the library built and packaged as OpenWrt, Buildroot and Yocto do
#             it (mipsel, their configure command lines, their recipes read by
#             stand-ins), and the Debian packages built, lintian-checked and
#             used from a scratch root (tests/packaging/run.sh; beside the
#             others, its verdict read at the end)
#   python    the Python package's tests (python/tests) against the host build
# Build trees go to build/<suite>.  Exits non-zero if any suite fails, and,
# with ZELDTU_REQUIRE_ALL=1 (CI), if any suite could not run here.
set -eu
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
ran=""
skipped=""
skip() {
    echo "== $1: skipped ($2)"
    skipped="$skipped $1"
}

suite() {
    name=$1
    shift
    echo "== $name: configure and build"
    cmake -S . -B "build/$name" -DZELDTU_WERROR=ON "$@" >"build/$name.log" 2>&1 || { cat "build/$name.log"; exit 1; }
    cmake --build "build/$name" -j "$jobs" >>"build/$name.log" 2>&1 || { tail -n 60 "build/$name.log"; exit 1; }
    echo "== $name: tests"
    ctest --test-dir "build/$name" -j "$jobs" --output-on-failure --timeout 300
    ran="$ran $name"
}

# Waits for a suite that ran beside the others (name, pid; none when the
# pid is empty) and shows its log, whole when it failed.
finish_beside() {
    [ -n "$2" ] || return 0
    if wait "$2"; then
        sed 's/^/   /' "build/$1.log"
        ran="$ran $1"
    else
        echo "== $1: FAILED"
        cat "build/$1.log"
        exit 1
    fi
}

mkdir -p build
# Debian's mipsel packages the board suites and the packaging suite's
# firmware sysroots use, fetched once (as root).
if { [ ! -f build/debs/root/.complete ] || [ ! -f build/debs/pcap/.complete ]; } && [ "$(id -u)" -eq 0 ] &&
        command -v mipsel-linux-gnu-g++ >/dev/null 2>&1; then
    cmake/fetch-board-debs.sh build/debs >build/debs.log 2>&1 || tail -n 20 build/debs.log
fi
# The packaging suite runs beside all that follows; its verdict is read at the end.
packaging_pid=""
packaging_missing=""
for tool in mipsel-linux-gnu-g++ ninja dpkg-buildpackage dh lintian fakeroot pkg-config man tshark readelf; do
    command -v "$tool" >/dev/null 2>&1 || packaging_missing="$packaging_missing $tool"
done
/usr/bin/python3 -c 'import kconfiglib' 2>/dev/null || packaging_missing="$packaging_missing python3-kconfiglib"
[ -f build/debs/pcap/.complete ] || packaging_missing="$packaging_missing libpcap-for-mipsel(cmake/fetch-board-debs.sh)"
if [ -z "$packaging_missing" ]; then
    echo "== packaging: OpenWrt, Buildroot, Yocto and Debian (beside what follows)"
    tests/packaging/run.sh build/packaging >build/packaging.log 2>&1 &
    packaging_pid=$!
else
    skip packaging "missing:$packaging_missing"
fi
suite host -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The Python suite (python/tests) runs against the host build beside all that
# follows, with Debian's python3-pytest and python3-pytest-asyncio.  Every
# process it starts carries a tag in its environment, and none may be left
# once it is done.
python_pid=""
if /usr/bin/python3 -c 'import pytest, pytest_asyncio' >/dev/null 2>&1; then
    echo "== python: tests (beside what follows)"
    (
        python_tag="zeldtu-python-suite-$$"
        ZELDTU_SUITE_TAG=$python_tag PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
            python/tests --zeldtu-build build/host || exit 1
        left=$(grep -las "ZELDTU_SUITE_TAG=$python_tag" /proc/[0-9]*/environ | cut -d/ -f3 | tr '\n' ' ')
        [ -z "$left" ] || { echo "python: processes left behind: $left"; ps -o pid,args -p "$left"; exit 1; }
        echo "no process of the suite left behind"
    ) >build/python.log 2>&1 &
    python_pid=$!
else
    skip python "install python3-pytest and python3-pytest-asyncio"
fi
suite sanitize -DCMAKE_BUILD_TYPE=Debug -DZELDTU_SANITIZE=ON -DZELDTU_BENCH=OFF
if command -v mipsel-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-mipsel >/dev/null 2>&1; then
    suite mipsel -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
    suite mipsel-time64 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
        -DZELDTU_BENCH=OFF "-DCMAKE_C_FLAGS=-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64" \
        "-DCMAKE_CXX_FLAGS=-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
    if [ -f build/debs/root/.complete ]; then
        suite musl -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-musl.cmake \
            "-DZELDTU_HOST_SIM=$PWD/build/host/tools/zeldtu-sim"
    else
        skip musl "Debian's musl for mipsel is not unpacked in build/debs: run cmake/fetch-board-debs.sh build/debs as root"
    fi
else
    skip mipsel "install g++-mipsel-linux-gnu and qemu-user to run the target suites"
fi
# The board boots beside the suites that follow; its verdict is read at the end.
board_pid=""
if [ -f build/musl/src/libzeldtu.so.1.0.0 ] && command -v qemu-system-mipsel >/dev/null 2>&1 &&
        command -v cpio >/dev/null 2>&1; then
    echo "== board: booting the Malta kernel under qemu-system-mipsel (beside what follows)"
    tests/board/board_test.sh build/host build/mipsel build/musl build/debs/root build/board >build/board.log 2>&1 &
    board_pid=$!
else
    skip board "needs the mipsel and musl suites, qemu-system-mips and cpio"
fi
if command -v valgrind >/dev/null 2>&1; then
    echo "== valgrind: the host suite under memcheck"
    for t in link_test short_write_test faults_test startup_test tap_test c_header_test cxx_header_test c_interface_test \
             replay_test capture_test pace_test dtu_test; do
        [ -x "build/host/tests/$t" ] || continue  # capture_test: where libpcap is
        valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
            "build/host/tests/$t" >"build/valgrind-$t.log" 2>&1 || { tail -n 60 "build/valgrind-$t.log"; exit 1; }
        echo "   $t: clean"
    done
    ran="$ran valgrind"
else
    skip valgrind "not installed"
fi
if command -v clang++ >/dev/null 2>&1; then
    echo "== fuzz: configure and build"
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -DZELDTU_FUZZ=ON -DZELDTU_WERROR=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >build/fuzz.log 2>&1 || { cat build/fuzz.log; exit 1; }
    cmake --build build/fuzz -j "$jobs" --target receiver_fuzz >>build/fuzz.log 2>&1 || { tail -n 60 build/fuzz.log; exit 1; }
    rm -rf build/fuzz/corpus && cp -r tests/fuzz/corpus build/fuzz/corpus
    echo "== fuzz: receiver for ${ZELDTU_FUZZ_SECONDS:-60} s"
    (cd build/fuzz && ./tests/fuzz/receiver_fuzz -max_total_time="${ZELDTU_FUZZ_SECONDS:-60}" -max_len=4096 \
        -print_final_stats=1 corpus >fuzz-run.log 2>&1) || { tail -n 60 build/fuzz/fuzz-run.log; exit 1; }
    grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units' build/fuzz/fuzz-run.log | sed 's/^/   /'
    ran="$ran fuzz"
else
    skip fuzz "clang not installed"
fi
finish_beside board "$board_pid"
finish_beside python "$python_pid"
finish_beside packaging "$packaging_pid"
echo "== suites run:$ran"
# Captures are built where libpcap is: never in the board's cross builds.
if grep -q '^PCAP_LIBRARY:FILEPATH=.*NOTFOUND' build/host/CMakeCache.txt 2>/dev/null; then
    echo "== captures: not built here (libpcap-dev is not installed): the spy has no --pcap, the simulator no --replay"
else
    echo "== captures: built in the host and sanitize suites; the mipsel builds have none (no libpcap for mipsel): no --pcap or --replay on the board"
fi
if ! command -v tshark >/dev/null 2>&1; then
    echo "== captures: tshark is not installed: the capture checks were skipped"
    [ "${ZELDTU_REQUIRE_ALL:-0}" = 1 ] && { echo "the capture checks are required here"; exit 1; }
fi
if [ -n "$skipped" ]; then
    echo "== suites skipped:$skipped"
    [ "${ZELDTU_REQUIRE_ALL:-0}" = 1 ] && { echo "every suite is required here"; exit 1; }
fi
exit 0
