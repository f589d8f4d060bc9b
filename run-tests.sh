#!/bin/sh
# Builds and runs every test suite this machine can run:
#   host      the library and its tests, warnings as errors
#   sanitize  the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   mipsel    the board's build (mipsel-linux-gnu), its tests under qemu-mipsel,
#             where g++-mipsel-linux-gnu and qemu-user are installed
#   valgrind  the host suite's test programs under memcheck, where valgrind is installed
#   fuzz      the receiver's fuzz target for a minute (ZELDTU_FUZZ_SECONDS), where clang is
# Build trees go to build/<suite>.  Exits non-zero if any suite fails.
set -eu
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
ran=""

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

mkdir -p build
suite host -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite sanitize -DCMAKE_BUILD_TYPE=Debug -DZELDTU_SANITIZE=ON -DZELDTU_BENCH=OFF
if command -v mipsel-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-mipsel >/dev/null 2>&1; then
    suite mipsel -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
else
    echo "== mipsel: skipped (install g++-mipsel-linux-gnu and qemu-user to run the target suite)"
fi
if command -v valgrind >/dev/null 2>&1; then
    echo "== valgrind: the host suite under memcheck"
    for t in link_test short_write_test faults_test startup_test c_header_test cxx_header_test; do
        valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
            "build/host/tests/$t" >"build/valgrind-$t.log" 2>&1 || { tail -n 60 "build/valgrind-$t.log"; exit 1; }
        echo "   $t: clean"
    done
    ran="$ran valgrind"
else
    echo "== valgrind: skipped (not installed)"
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
    echo "== fuzz: skipped (clang not installed)"
fi
echo "== suites run:$ran"
