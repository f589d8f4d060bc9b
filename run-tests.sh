#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs every test suite this machine can run:
#   host      the library and its tests, warnings as errors
#   sanitize  the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   mipsel    the board's build (mipsel-linux-gnu), its tests under qemu-mipsel,
#             where g++-mipsel-linux-gnu and qemu-user are installed
#   mipsel-time64  the library and its tests built with a 64-bit time_t and
#             file offsets, without the tools (ZELDTU_TOOLS=OFF)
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
# usage: ./run-tests.sh
# Build trees go to build/<suite>.  Exits non-zero if any suite fails, and,
# with ZELDTU_REQUIRE_ALL=1 (CI), if any suite could not run here.  Each
# suite's time is said as it ends.  However the run ends (a suite failing,
# SIGINT, SIGTERM, SIGHUP), every process it started is stopped and reaped
# before it exits; one still running once all suites have passed fails it.
set -eu
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
ran=""
skipped=""
began=$(date +%s)
skip() {
    echo "== $1: skipped ($2)"
    skipped="$skipped $1"
}

# Every process of the run carries its tag (tools_lib.sh, tag_run), so
# that it is found wherever it has gone.  SIGTERM to the subshells that run
# suites beside the others, which carry no tag, then to all of the run.
. tests/tools_lib.sh
tag_run "zeldtu-run-tests-$$-$began"
test_jobs=$(tests_at_once "$jobs")
beside_pids=""
reap() {
    [ -z "$beside_pids" ] || kill -TERM $beside_pids 2>/dev/null || :
    reap_tagged
}
# (Said on the way out, not in the signal's trap, which runs inside the
# redirections of the command it interrupted.)
stopped_by=""
on_exit() {
    status=$?
    trap - EXIT INT TERM HUP
    [ -z "$stopped_by" ] || echo "== $stopped_by: stopping what the run started"
    reap
    exit "$status"
}
trap on_exit EXIT
trap 'stopped_by="interrupted (SIGINT)"; exit 130' INT
trap 'stopped_by="stopped (SIGTERM)"; exit 143' TERM
trap 'stopped_by="hung up (SIGHUP)"; exit 129' HUP

run() { run_and_wait "$@"; }
# Starts a command beside what follows, its output in build/NAME.log; sets $pid.
beside() {
    name=$1
    shift
    env --default-signal=INT,QUIT "$@" >"build/$name.log" 2>&1 &
    pid=$!
    beside_pids="$beside_pids $pid"
}
since() { echo "$(($(date +%s) - $1)) s"; }

# Builds (and the fuzzer) run at the lowest priority (nice -n 19): the
# suites beside them check timing on a real clock, which a build must not
# starve of the CPU on a machine of two cores.
# The suites compile the tools and the tests as unity builds (several
# sources a unit, CMAKE_UNITY_BUILD; the library is never one), a quarter
# less to compile; the packaging suite compiles every source on its own, as
# the recipes do, which shows that each one compiles by itself.
suite() {
    name=$1
    shift
    started=$(date +%s)
    echo "== $name: configure and build"
    run cmake -S . -B "build/$name" -DZELDTU_WERROR=ON -DCMAKE_UNITY_BUILD=ON "$@" >"build/$name.log" 2>&1 ||
        { cat "build/$name.log"; exit 1; }
    run nice -n 19 cmake --build "build/$name" -j "$jobs" >>"build/$name.log" 2>&1 || { tail -n 60 "build/$name.log"; exit 1; }
    echo "== $name: tests (built in $(since "$started"))"
    run ctest --test-dir "build/$name" -j "$test_jobs" --output-on-failure --timeout 300
    # A check the machine spoiled is skipped; what it said comes here.
    grep -h -A 4 'not judged: ' "build/$name/Testing/Temporary/LastTest.log" 2>/dev/null | grep -v '^--$' | sed 's/^/   /'
    echo "== $name: passed in $(since "$started")"
    ran="$ran $name"
}

# Waits for a suite that ran beside the others (name, pid, start; none when
# the pid is empty) and shows its log, whole when it failed.  Its time runs
# to its log's last line, not to when its verdict is read.
finish_beside() {
    [ -n "$2" ] || return 0
    if wait "$2"; then
        sed 's/^/   /' "build/$1.log"
        echo "== $1: passed in $(($(stat -c %Y "build/$1.log") - $3)) s (beside the others)"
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
if { [ ! -f build/debs/root/.complete ] || [ ! -f build/debs/pcap/.complete ] || [ ! -f build/debs/shlibs/.complete ]; } &&
        [ "$(id -u)" -eq 0 ] &&
        command -v mipsel-linux-gnu-g++ >/dev/null 2>&1; then
    run cmake/fetch-board-debs.sh build/debs >build/debs.log 2>&1 || tail -n 20 build/debs.log
fi
# The packaging suite runs beside all that follows; its verdict is read at the end.
packaging_pid=""
packaging_missing=""
for tool in mipsel-linux-gnu-g++ ninja dpkg-buildpackage dh lintian fakeroot pkg-config man tshark readelf; do
    command -v "$tool" >/dev/null 2>&1 || packaging_missing="$packaging_missing $tool"
done
/usr/bin/python3 -c 'import kconfiglib' 2>/dev/null || packaging_missing="$packaging_missing python3-kconfiglib"
[ -f build/debs/pcap/.complete ] && [ -f build/debs/shlibs/.complete ] ||
    packaging_missing="$packaging_missing mipsel-packages(cmake/fetch-board-debs.sh)"
if [ -z "$packaging_missing" ]; then
    echo "== packaging: OpenWrt, Buildroot, Yocto and Debian (beside what follows)"
    packaging_start=$(date +%s)
    beside packaging tests/packaging/run.sh build/packaging
    packaging_pid=$pid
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
    python_start=$(date +%s)
    # Four tests at a time where pytest-xdist is (python3-pytest-xdist):
    # most of their time is spent waiting on the line.
    python_workers=""
    /usr/bin/python3 -c 'import xdist' >/dev/null 2>&1 && python_workers="-n 4"
    (
        python_tag="zeldtu-python-suite-$$"
        # shellcheck disable=SC2086
        ZELDTU_SUITE_TAG=$python_tag PYTHONDONTWRITEBYTECODE=1 env --default-signal=INT,QUIT /usr/bin/python3 -m pytest \
            -q -p no:cacheprovider $python_workers python/tests --zeldtu-build build/host || exit 1
        left=$(grep -las "ZELDTU_SUITE_TAG=$python_tag" /proc/[0-9]*/environ | cut -d/ -f3 | tr '\n' ' ')
        [ -z "$left" ] || { echo "python: processes left behind: $left"; ps -o pid,args -p "$left"; exit 1; }
        echo "no process of the suite left behind"
    ) >build/python.log 2>&1 &
    python_pid=$!
    beside_pids="$beside_pids $python_pid"
else
    skip python "install python3-pytest and python3-pytest-asyncio"
fi
# The board's suites: musl, mipsel, the board booted beside mipsel-time64.
# They run beside the valgrind, fuzz and sanitize suites (below), in a
# subshell whose output is build/board-suites.log: their tests mostly wait on
# the emulated line, and what they leave of the processor goes to the builds
# beside them.  What ran and what was skipped come back in
# build/board-suites.ran and .skipped.
board_suites() {
    ran="" skipped=""
    if command -v mipsel-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-mipsel >/dev/null 2>&1; then
        if [ -f build/debs/root/.complete ]; then
            suite musl -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-musl.cmake \
                "-DZELDTU_HOST_SIM=$PWD/build/host/tools/zeldtu-sim"
        else
            skip musl "Debian's musl for mipsel is not unpacked in build/debs: run cmake/fetch-board-debs.sh build/debs as root"
        fi
        # The board's builds are compiled for size, as firmware builds
        # compile them (and in half the time of -O2 -g).  (The benchmarks
        # are the host's: nothing here runs them.)
        suite mipsel -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake -DZELDTU_BENCH=OFF
        board_pid=""
        if [ -f build/musl/src/libzeldtu.so.1.0.0 ] && command -v qemu-system-mipsel >/dev/null 2>&1 &&
                command -v cpio >/dev/null 2>&1; then
            echo "== board: booting the Malta kernel under qemu-system-mipsel (beside what follows)"
            board_start=$(date +%s)
            beside board tests/board/board_test.sh build/host build/mipsel build/musl build/debs/root build/board
            board_pid=$pid
        else
            skip board "needs the mipsel and musl suites, qemu-system-mips and cpio"
        fi
        # The library and its tests with a 64-bit time_t; the tools' own
        # checks run in the mipsel suite, and this one is the build without
        # the tools (ZELDTU_TOOLS=OFF), which must configure, build and pass too.
        suite mipsel-time64 -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
            -DZELDTU_BENCH=OFF -DZELDTU_TOOLS=OFF "-DCMAKE_C_FLAGS=-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64" \
            "-DCMAKE_CXX_FLAGS=-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
        finish_beside board "$board_pid" "${board_start:-}"
    else
        skip mipsel "install g++-mipsel-linux-gnu and qemu-user to run the target suites"
        skip board "needs the mipsel and musl suites"
    fi
    echo "$ran" >build/board-suites.ran
    echo "$skipped" >build/board-suites.skipped
}
echo "== board suites: musl, mipsel, board, mipsel-time64 (beside what follows)"
board_suites_start=$(date +%s)
rm -f build/board-suites.ran build/board-suites.skipped
board_suites >build/board-suites.log 2>&1 &
board_suites_pid=$!
beside_pids="$beside_pids $board_suites_pid"
# Every test program the host build built, as the build lists them, a
# program a core at a time.
if command -v valgrind >/dev/null 2>&1; then
    echo "== valgrind: the host suite's test programs under memcheck"
    valgrind_start=$(date +%s)
    programs=build/host/tests/test-programs.txt
    [ -s "$programs" ] || { echo "the host build lists no test programs ($programs)"; exit 1; }
    run xargs -a "$programs" -d '\n' -n 1 -P "$jobs" sh -c '
        t=$(basename "$1")
        if valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite "$1" >"build/valgrind-$t.log" 2>&1; then
            echo "   $t: clean"
        else
            echo "   $t: FAILED"
            tail -n 60 "build/valgrind-$t.log"
            exit 1
        fi' valgrind || exit 1
    echo "== valgrind: passed in $(since "$valgrind_start")"
    ran="$ran valgrind"
else
    skip valgrind "not installed"
fi
# The fuzzer runs its minute beside what follows; its verdict is read at the end.
fuzz_pid=""
if command -v clang++ >/dev/null 2>&1; then
    echo "== fuzz: configure and build"
    fuzz_start=$(date +%s)
    run env CC=clang CXX=clang++ cmake -S . -B build/fuzz -DZELDTU_FUZZ=ON -DZELDTU_WERROR=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >build/fuzz.log 2>&1 || { cat build/fuzz.log; exit 1; }
    run nice -n 19 cmake --build build/fuzz -j "$jobs" --target receiver_fuzz >>build/fuzz.log 2>&1 || { tail -n 60 build/fuzz.log; exit 1; }
    rm -rf build/fuzz/corpus && cp -r tests/fuzz/corpus build/fuzz/corpus
    echo "== fuzz: the receiver for ${ZELDTU_FUZZ_SECONDS:-60} s (beside what follows)"
    beside fuzz-run nice -n 19 sh -c 'cd build/fuzz && exec ./tests/fuzz/receiver_fuzz -max_total_time="$1" -max_len=4096 -print_final_stats=1 corpus' \
        fuzz "${ZELDTU_FUZZ_SECONDS:-60}"
    fuzz_pid=$pid
else
    skip fuzz "clang not installed"
fi
suite sanitize -DCMAKE_BUILD_TYPE=Debug -DZELDTU_SANITIZE=ON -DZELDTU_BENCH=OFF
if [ -n "$fuzz_pid" ]; then
    if wait "$fuzz_pid"; then
        grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units' build/fuzz-run.log | sed 's/^/   /'
        echo "== fuzz: passed in $(since "$fuzz_start") (beside the others)"
        ran="$ran fuzz"
    else
        echo "== fuzz: FAILED"
        tail -n 60 build/fuzz-run.log
        exit 1
    fi
fi
# (The board suites' own list of what ran and was skipped, not their name.)
if [ -n "$board_suites_pid" ]; then
    finish_beside board-suites "$board_suites_pid" "$board_suites_start"
    ran="${ran% board-suites}$(cat build/board-suites.ran)"
    skipped="$skipped$(cat build/board-suites.skipped)"
fi
finish_beside python "$python_pid" "${python_start:-}"
finish_beside packaging "$packaging_pid" "${packaging_start:-}"
echo "== suites run:$ran ($(since "$began"))"
# All waited for: nothing of the run may still be running.
left=$(tagged)
if [ -n "$left" ]; then
    sleep 1
    left=$(tagged)
    if [ -n "$left" ]; then
        echo "== processes left running by the suites:"
        env -u ZELDTU_RUN_TAG ps -o pid,ppid,etime,args -p "$(echo $left | tr ' ' ,)"
        exit 1
    fi
fi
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
