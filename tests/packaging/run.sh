#!/bin/sh
# SPDX-License-Identifier: MIT
# The packaging suite: the library built, installed and packaged the way
# OpenWrt, Buildroot and Yocto do it (their configure command lines, with
# Debian's mipsel cross compiler, against small stand-ins of their build
# systems, each recipe read by its own language), and the Debian packages for
# the desk built, checked by lintian, unpacked into a scratch root and used
# from there.  See README, "What the packaging suite checks".
# usage: tests/packaging/run.sh WORKDIR     (from the top of the source tree)
set -eu
top=$(pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
here=$top/tests/packaging
jobs=${ZELDTU_PACKAGING_JOBS:-2}
py=/usr/bin/python3
start=$(date +%s)
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "== packaging: $* ($(($(date +%s) - start)) s)"; }
# Builds run at the lowest priority: the suites beside this one check
# timing on a real clock, and a build must not starve them of the CPU.
low() { nice -n 19 "$@"; }
# Runs a step's command with its output in $work/<log>, at the lowest
# priority; shows it if it fails.
logged() {
    log=$work/$1.log
    shift
    low "$@" >"$log" 2>&1 || { tail -n 40 "$log"; fail "$*"; }
}

# Debian's libpcap for mipsel, unpacked by cmake/fetch-board-debs.sh, is
# staged into each firmware build's sysroot as its libpcap package would be.
pcap=${ZELDTU_PCAP_ROOT:-$top/build/debs/pcap}
[ -f "$pcap/.complete" ] || fail "libpcap for mipsel is not unpacked in $pcap: run cmake/fetch-board-debs.sh build/debs (as root)"

# What decides what a configured build installs: the project's options
# (not the folders where it found what it needs, each recipe's sysroot) and
# the install folders.  (The compiler is Debian's mipsel one in every
# recipe's check here.)
install_config() {
    sed -n -E -e 's/^(ZELDTU_[A-Z_]+):(BOOL|STRING)=/\1=/p' \
        -e 's/^(BUILD_TESTING|CMAKE_INSTALL_(PREFIX|BINDIR|LIBDIR|INCLUDEDIR|DATAROOTDIR|DATADIR|MANDIR)):[A-Z]+=/\1=/p' \
        "$1/CMakeCache.txt" | grep -v -E '^(ZELDTU_WERROR|ZELDTU_SANITIZE|ZELDTU_FUZZ)=' | sort
}

# One cross build of the library and the tools serves the three firmware
# recipes where their configure lines ask for the same install: OpenWrt's,
# built first.  Each recipe's own configure line still runs (its options,
# its flags on the library's compile lines), and a recipe whose configuration
# differs builds its own.  Prints the tree a recipe builds and installs from.
shared=""
tree_for() {
    if [ -n "$shared" ] && [ "$(install_config "$1")" = "$(install_config "$shared")" ]; then
        echo "$shared"
    else
        echo "$1"
    fi
}
# Says which tree a recipe uses (LABEL OWN-TREE TREE), and where its
# configuration differs from the shared build's.
said_tree() {
    if [ "$3" = "$shared" ]; then
        echo "   $1: configured as the shared build is: built once, installed from it"
    else
        echo "   $1: configured its own way, built on its own:"
        install_config "$shared" >"$2/shared-config.txt"
        install_config "$2" | diff "$2/shared-config.txt" - | sed -n 's/^[<>]/     &/p'
    fi
}

openwrt() {
    w=$work/openwrt
    rm -rf "$w" && mkdir -p "$w"
    ow="make -s -C $top/packaging/openwrt/libzeldtu TOPDIR=$here/openwrt WORK=$w JOBS=$jobs"
    step "OpenWrt: the feed's Makefile against rules.mk, package.mk and cmake.mk stand-ins (libpcap staged)"
    $ow show >"$w/show.txt" 2>&1 || { cat "$w/show.txt"; fail "OpenWrt: the recipe"; }
    sed 's/^/   /' "$w/show.txt"
    # zeldtu-tools DEPENDS on +libpcap and the package on nlohmann-json
    # (PKG_BUILD_DEPENDS): their builds are staged first.
    "$here/stage-pcap.sh" "$pcap" "$w/staging_dir/target"
    "$here/stage-json.sh" "$w/staging_dir/target"
    logged openwrt-prepare $ow prepare
    logged openwrt-sources $py "$here/compare.py" openwrt-sources "$top" "$w/build_dir/libzeldtu-1.0.0" "$w/show.txt"
    sed 's/^/   /' "$work/openwrt-sources.log"
    for t in configure compile install installdev ipkg-libzeldtu ipkg-zeldtu-tools; do
        logged "openwrt-$t" $ow "$t"
    done
    shared=$w/build_dir/libzeldtu-1.0.0
    logged openwrt-flags $py "$here/compare.py" flags "$shared" -Os
    sed 's/^/   /' "$work/openwrt-flags.log"
    logged openwrt-compare $py "$here/compare.py" openwrt "$w/build_dir/libzeldtu-1.0.0/ipkg-install" \
        "$w/staging_dir/target" "$w/ipkg" "$w/show.txt"
    sed 's/^/   /' "$work/openwrt-compare.log"
}

# One Buildroot configuration: y (the tools with captures), tools (without
# them) or n (no tools).
buildroot_config() {
    config=$1 w=$work/buildroot-$1
    rm -rf "$w" && mkdir -p "$w"
    br="make -s -f $here/buildroot/Makefile WORK=$w CONFIG=$w/.config BR2_EXTERNAL_ZELDTU_PATH=$top/packaging/buildroot JOBS=$jobs PCAP_ROOT=$pcap"
    logged "buildroot-$config-kconfig" $py "$here/buildroot/config.py" "$top/packaging/buildroot" \
        "$here/buildroot/Config.in" "$w/.config" "$config"
    [ "$config" = y ] && sed 's/^/   /' "$work/buildroot-$config-kconfig.log"
    $br libzeldtu-show >"$w/show.txt" 2>&1 || { cat "$w/show.txt"; fail "Buildroot: the recipe"; }
    sed 's/^/   /' "$w/show.txt"
    for t in rsync configure; do
        logged "buildroot-$config-$t" $br "libzeldtu-$t"
    done
    own=$w/build/libzeldtu-1.0.0
    tree=$(tree_for "$own")
    said_tree "Buildroot ($config)" "$own" "$tree"
    logged "buildroot-$config-flags" $py "$here/compare.py" flags "$own" -Os
    for t in build install-staging install-target; do
        logged "buildroot-$config-$t" $br LIBZELDTU_BUILDDIR="$tree" "libzeldtu-$t"
    done
    logged "buildroot-$config-compare" $py "$here/compare.py" buildroot "$w/staging" "$w/target" "$config" "$w/show.txt"
    sed 's/^/   /' "$work/buildroot-$config-compare.log"
}

buildroot() {
    step "Buildroot: the external tree's Config.in through Kconfiglib, libzeldtu.mk against a cmake-package stand-in"
    # Hashes the .hash file gives for the package's files: every licence file.
    hashes=$top/packaging/buildroot/package/libzeldtu/libzeldtu.hash
    grep -v '^#' "$hashes" | while read -r algo sum file; do
        [ -n "$algo" ] || continue
        [ "$(${algo}sum "$top/$file" | cut -d' ' -f1)" = "$sum" ] || fail "Buildroot: libzeldtu.hash: $file"
    done
    buildroot_config y
    for f in $(sed -n 's/.*LIBZELDTU_LICENSE_FILES=//p' "$work/buildroot-y/show.txt"); do
        grep -q "^[a-z0-9]*  [0-9a-f]*  $f\$" "$hashes" || fail "Buildroot: licence file $f has no hash in libzeldtu.hash"
    done
    step "Buildroot: the tools without captures (BR2_PACKAGE_LIBZELDTU_TOOLS_CAPTURE off)"
    buildroot_config tools
    step "Buildroot: the library without its tools (BR2_PACKAGE_LIBZELDTU_TOOLS off)"
    buildroot_config n
}

yocto() {
    w=$work/yocto
    rm -rf "$w" && mkdir -p "$w/build" "$w/image" "$w/recipe-sysroot"
    recipe=$top/packaging/yocto/libzeldtu_1.0.0.bb
    step "Yocto: the recipe's variables read, the install split among its packages"
    $py "$here/yocto/recipe.py" show "$recipe" "$top" >"$w/show.txt" 2>&1 || { cat "$w/show.txt"; fail "Yocto: the recipe"; }
    sed 's/^/   /' "$w/show.txt"
    $py "$here/yocto/recipe.py" depends "$recipe" >"$w/depends.txt"
    # The recipe's sysroot holds what DEPENDS names.
    for dep in $(cat "$w/depends.txt"); do
        case $dep in
            libpcap) "$here/stage-pcap.sh" "$pcap" "$w/recipe-sysroot" ;;
            nlohmann-json) "$here/stage-json.sh" "$w/recipe-sysroot" ;;
            *) fail "Yocto: DEPENDS names $dep, which this check cannot stage" ;;
        esac
    done
    # The toolchain file cmake.bbclass writes, for Debian's mipsel compiler
    # (whose C library is not in the recipe's sysroot: no CMAKE_SYSROOT, the
    # sysroot's libraries given to the linker for those a library there needs).
    cat >"$w/toolchain.cmake" <<TOOLCHAIN
set( CMAKE_CROSSCOMPILING TRUE )
set( CMAKE_SYSTEM_NAME Linux )
set( CMAKE_SYSTEM_PROCESSOR mipsel )
set( CMAKE_C_COMPILER /usr/bin/mipsel-linux-gnu-gcc )
set( CMAKE_CXX_COMPILER /usr/bin/mipsel-linux-gnu-g++ )
set( CMAKE_C_FLAGS "-O2 -pipe -g -feliminate-unused-debug-types" CACHE STRING "CFLAGS" )
set( CMAKE_CXX_FLAGS "-O2 -pipe -g -feliminate-unused-debug-types -fvisibility-inlines-hidden" CACHE STRING "CXXFLAGS" )
set( CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CFLAGS for release" )
set( CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Additional CXXFLAGS for release" )
set( CMAKE_C_LINK_FLAGS "-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed -Wl,-rpath-link=$w/recipe-sysroot/usr/lib:$w/recipe-sysroot/lib" CACHE STRING "LDFLAGS" )
set( CMAKE_CXX_LINK_FLAGS "-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed -Wl,-rpath-link=$w/recipe-sysroot/usr/lib:$w/recipe-sysroot/lib" CACHE STRING "LDFLAGS" )
set( CMAKE_FIND_ROOT_PATH $w/recipe-sysroot /usr/mipsel-linux-gnu )
set( CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY )
set( CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY )
set( CMAKE_PROGRAM_PATH "/" )
set( CMAKE_INSTALL_RPATH "" )
set( CMAKE_BUILD_RPATH_USE_ORIGIN ON )
TOOLCHAIN
    extra=$($py "$here/yocto/recipe.py" oecmake "$recipe")
    # The command line from Yocto's meta/classes-recipe/cmake.bbclass
    # (cmake_do_configure with OECMAKE_ARGS), its paths those of
    # bitbake.conf for a target whose prefix is /usr and libdir /usr/lib.
    # shellcheck disable=SC2086
    logged yocto-configure cmake \
      -G 'Ninja' -DCMAKE_MAKE_PROGRAM=ninja \
      "$top" \
      -DCMAKE_INSTALL_PREFIX:PATH=/usr \
      -DCMAKE_INSTALL_BINDIR:PATH=bin \
      -DCMAKE_INSTALL_SBINDIR:PATH=sbin \
      -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec \
      -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc \
      -DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=../com \
      -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var \
      -DCMAKE_INSTALL_LIBDIR:PATH=lib \
      -DCMAKE_INSTALL_INCLUDEDIR:PATH=include \
      -DCMAKE_INSTALL_DATAROOTDIR:PATH=share \
      -DPYTHON_EXECUTABLE:PATH=$py \
      -DPython_EXECUTABLE:PATH=$py \
      -DPython3_EXECUTABLE:PATH=$py \
      -DLIB_SUFFIX= \
      -DCMAKE_INSTALL_SO_NO_EXE=0 \
      -DCMAKE_TOOLCHAIN_FILE:FILEPATH="$w/toolchain.cmake" \
      -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 \
      -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
      -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
      -DCMAKE_EXPORT_COMPILE_COMMANDS:BOOL=ON \
      $extra \
      -Wno-dev \
      -B "$w/build"
    tree=$(tree_for "$w/build")
    said_tree "Yocto" "$w/build" "$tree"
    # No build type (cmake.bbclass passes none): the recipe's -O2 alone.
    logged yocto-flags $py "$here/compare.py" flags "$w/build" -O2
    logged yocto-compile env CMAKE_BUILD_PARALLEL_LEVEL="$jobs" cmake --build "$tree" --target all
    logged yocto-install env DESTDIR="$w/image" cmake --install "$tree"
    logged yocto-split $py "$here/yocto/recipe.py" split "$recipe" "$w/image" "$w/packages"
    logged yocto-compare $py "$here/compare.py" yocto "$w/packages" "$w/depends.txt"
    sed 's/^/   /' "$work/yocto-compare.log"
}

# The sources as a build system gets them: the checkout's files, without its
# build trees.
copy_tree() {
    rm -rf "$1" && mkdir -p "$1"
    (cd "$top" && git ls-files -co --exclude-standard -z 2>/dev/null | xargs -0 cp --parents -t "$1") ||
        (cd "$top" && tar --exclude=./build --exclude='./obj-*' -cf - . | tar -C "$1" -xf -)
}

no_toolchain_file() {
    step "no toolchain file, tests on, build type None: the tests configure, the library gets no flags of ours"
    logged no-toolchain cmake -S "$top" -B "$work/no-toolchain" -G Ninja -DCMAKE_SYSTEM_NAME=Linux \
        -DCMAKE_SYSTEM_PROCESSOR=mipsel -DCMAKE_C_COMPILER=mipsel-linux-gnu-gcc \
        -DCMAKE_CXX_COMPILER=mipsel-linux-gnu-g++ -DCMAKE_FIND_ROOT_PATH=/usr/mipsel-linux-gnu \
        -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DBUILD_TESTING=ON \
        -DCMAKE_BUILD_TYPE=None -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DZELDTU_JSON_FROM_HOST=ON
    grep -q '^ZELDTU_TESTS:BOOL=ON' "$work/no-toolchain/CMakeCache.txt" || fail "the tests were not configured"
    [ "$(grep -c 'zeldtu_objects\.dir' "$work/no-toolchain/compile_commands.json")" -gt 0 ] || fail "no library sources in compile_commands.json"
    grep '"command"' "$work/no-toolchain/compile_commands.json" | grep 'zeldtu_objects.dir' | grep -E -- ' -O[0-9s]? | -g ' &&
        fail "build type None: the library is compiled with optimisation or debug flags of the project's"
    step "the packager's flags stand: a build type with flags given, the library's compile lines carry their level alone"
    for case in Release:-O2 Debug:-Og RelWithDebInfo:-Os MinSizeRel:-O2; do
        type=${case%%:*} level=${case#*:}
        logged "flags-$type" cmake -S "$top" -B "$work/flags-$type" -G Ninja -DBUILD_TESTING=OFF -DZELDTU_TOOLS=OFF \
            -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=mipsel -DCMAKE_C_COMPILER=mipsel-linux-gnu-gcc \
            -DCMAKE_CXX_COMPILER=mipsel-linux-gnu-g++ -DCMAKE_BUILD_TYPE="$type" \
            -DCMAKE_C_FLAGS="$level" -DCMAKE_CXX_FLAGS="$level"
        logged "flags-$type-check" $py "$here/compare.py" flags "$work/flags-$type" "$level"
        echo "   $type with $level: $(cat "$work/flags-$type-check.log")"
    done
    step "a sub-project (add_subdirectory, BUILD_TESTING on): no tests or benchmarks of libzeldtu's"
    logged subproject cmake -S "$here/subproject" -B "$work/subproject" -G Ninja -DZELDTU_SOURCE="$top" -DBUILD_TESTING=ON
    # The parent's program against the library is what the parent builds
    # of it; the tools are built in every build above.
    logged subproject-build cmake --build "$work/subproject" -j "$jobs" --target parent_app
}

# dpkg-buildpackage -us -uc -b in the copy of the checkout in DIR, its log
# in LOG (the host suite runs the tests on this machine already), with the
# system's tools alone on PATH, as Debian's builders have them (a Python of
# the user's own before the system's would build the Python package for it).
deb_build() {
    (cd "$1" && PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
        nice -n 19 dpkg-buildpackage -us -uc -b) >"$2" 2>&1
}

# The cross build for the board, dpkg-buildpackage -a mipsel: without the
# Wireshark lookups (cross), the Python package (nopython) and libpcap for
# mipsel (pkg.libzeldtu.nocapture), which this machine cannot install; the
# mipsel runtime's shlibs and symbols from Debian's packages, unpacked.
deb_cross_build() {
    shlibs=$top/build/debs/shlibs
    (cd "$1" && PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
        ZELDTU_SHLIBDEPS_DIRS="$shlibs/libc6 $shlibs/libstdc++6 $shlibs/libgcc-s1 $shlibs/libatomic1" \
        nice -n 19 dpkg-buildpackage -a mipsel -Pcross,nocheck,nopython,pkg.libzeldtu.nocapture -us -uc -B) >"$2" 2>&1
}

debian() {
    w=$work/debian
    step "Debian: dpkg-buildpackage -us -uc -b, twice, in two folders (on four cores or more), and -a mipsel, side by side"
    # The second build, in a folder of another name and depth, is for the
    # packages' reproducibility: the same .debs from both.  It is a whole
    # build more, a sixth of the test command's work: on a machine of fewer
    # than four cores it is left out, said, and the test command keeps its
    # time there.
    again=""
    [ "$(nproc)" -ge 4 ] && again=yes
    copy_tree "$w/libzeldtu-1.0.0"
    copy_tree "$w/mipsel/libzeldtu-1.0.0"
    if [ -n "$again" ]; then
        copy_tree "$w/again/elsewhere/libzeldtu-1.0.0"
        deb_build "$w/again/elsewhere/libzeldtu-1.0.0" "$work/debian-build-again.log" &
        again=$!
    fi
    deb_cross_build "$w/mipsel/libzeldtu-1.0.0" "$work/debian-build-mipsel.log" &
    cross=$!
    trap 'kill $again "$cross" 2>/dev/null' EXIT
    deb_build "$w/libzeldtu-1.0.0" "$work/debian-build.log" || { tail -n 60 "$work/debian-build.log"; fail "dpkg-buildpackage"; }
    if [ -n "$again" ]; then
        wait "$again" || { tail -n 60 "$work/debian-build-again.log"; fail "dpkg-buildpackage in the second folder"; }
    fi
    wait "$cross" || { tail -n 60 "$work/debian-build-mipsel.log"; fail "dpkg-buildpackage -a mipsel"; }
    trap - EXIT
    if [ -n "$again" ]; then
        for deb in "$w"/*.deb; do
            cmp -s "$deb" "$w/again/elsewhere/${deb##*/}" || fail "Debian: ${deb##*/} differs when built in another folder"
        done
        echo "   the same $(ls "$w"/*.deb | wc -l) packages from both folders"
    else
        echo "   reproducibility: not built again in another folder on a machine of $(nproc) cores (it is, on four or more)"
    fi
    logged debian-flags $py "$here/compare.py" flags "$w/libzeldtu-1.0.0/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)" \
        "$(dpkg-buildflags --get CXXFLAGS | grep -o -- '-O[0-9sgz]*' | tail -n 1)"
    sed 's/^/   /' "$work/debian-flags.log"
    step "Debian: lintian (errors and warnings fail)"
    low lintian --fail-on error,warning -I "$w"/libzeldtu_1.0.0_*.changes >"$work/debian-lintian.log" 2>&1 ||
        { cat "$work/debian-lintian.log"; fail "lintian"; }
    sed -e '/running with root privileges/d' -e 's/^/   /' "$work/debian-lintian.log"
    low lintian --fail-on error,warning -I "$w"/mipsel/libzeldtu_1.0.0_mipsel.changes >"$work/debian-lintian-mipsel.log" 2>&1 ||
        { cat "$work/debian-lintian-mipsel.log"; fail "lintian on the mipsel packages"; }
    sed -e '/running with root privileges/d' -e 's/^/   mipsel: /' "$work/debian-lintian-mipsel.log"
    echo "   mipsel: zeldtu-tools Depends: $(dpkg-deb -f "$w"/mipsel/zeldtu-tools_1.0.0_mipsel.deb Depends)"
    root=$w/root
    rm -rf "$root" && mkdir -p "$root"
    for p in libzeldtu1 libzeldtu-dev zeldtu-tools; do
        dpkg-deb -x "$w/${p}_1.0.0_$(dpkg --print-architecture).deb" "$root"
    done
    dpkg-deb -x "$w/python3-zeldtu_1.0.0_all.deb" "$root"
    "$here/installed.sh" "$root" "$top" "$work/installed"
}

openwrt
buildroot
yocto
no_toolchain_file
debian
step "passed"
