#!/bin/sh
# Builds and runs every test suite this machine can run:
#   host      the library and its tests, warnings as errors
#   sanitize  the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   mipsel    the board's build (mipsel-linux-gnu), its tests under qemu-mipsel,
#             where g++-mipsel-linux-gnu and qemu-user are installed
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
echo "== suites run:$ran"
