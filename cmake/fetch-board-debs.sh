#!/bin/sh
# SPDX-License-Identifier: MIT
# Fetches what the board's suites need from Debian's archive for mipsel and
# unpacks it (nothing is installed): the Malta kernel that boots under
# qemu-system-mipsel, a static busybox for its initramfs, and musl; and, for
# the packaging suite's firmware sysroots, libpcap with the libraries it
# needs (a firmware build's staging directory holds the libpcap package's
# files beside the C library's); and, for the cross Debian build's
# dpkg-shlibdeps, the C and C++ runtime packages for mipsel with their control
# files (their shlibs and symbols), which cannot be installed beside the
# machine's own where mipsel's archive lags the machine's updates.
# usage: fetch-board-debs.sh DIR     (unpacks into DIR/root, DIR/pcap and DIR/shlibs;
#                                     needs root once, for dpkg --add-architecture)
set -eu
dir=$1
[ -f "$dir/root/.complete" ] && [ -f "$dir/pcap/.complete" ] && [ -f "$dir/shlibs/.complete" ] && exit 0
mkdir -p "$dir"
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    dpkg --add-architecture mipsel
    apt-get update -q
fi
dir=$(cd "$dir" && pwd)

# Downloads the packages named into a folder of their own and unpacks them
# into OUT, marked complete once FILE... are there.
fetch() {
    out=$1 debs=$2 pkgs=$3
    shift 3
    rm -rf "$debs" "$out" && mkdir -p "$debs"
    # shellcheck disable=SC2086
    (cd "$debs" && apt-get download $pkgs 2>&1 | grep -v '^W: Download is performed unsandboxed') || true
    for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$out"; done
    # shellcheck disable=SC2086
    for f in "$@"; do ls -d "$out"/$f >/dev/null; done
    touch "$out/.complete"
}

if [ ! -f "$dir/root/.complete" ]; then
    kernel=$(apt-cache depends linux-image-4kc-malta:mipsel | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    [ -n "$kernel" ] || { apt-get update -q; kernel=$(apt-cache depends linux-image-4kc-malta:mipsel | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'); }
    fetch "$dir/root" "$dir/board-debs" "$kernel busybox-static:mipsel musl:mipsel musl-dev:mipsel" \
        'boot/vmlinuz-*' bin/busybox lib/ld-musl-mipsel.so.1
fi
# libpcap and what its library needs at link time beyond the C library
# (libdbus, and libsystemd with its own).
if [ ! -f "$dir/pcap/.complete" ]; then
    pcap="libpcap0.8-dev libpcap0.8 libdbus-1-3 libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1"
    fetch "$dir/pcap" "$dir/pcap-debs" "$(for p in $pcap; do printf '%s:mipsel ' "$p"; done)" \
        usr/include/pcap/pcap.h usr/lib/mipsel-linux-gnu/libpcap.so
fi
# Each runtime package in a folder of its own, as dpkg-deb -R lays it out
# (DEBIAN/ with shlibs and symbols).
if [ ! -f "$dir/shlibs/.complete" ]; then
    rm -rf "$dir/shlibs-debs" "$dir/shlibs" && mkdir -p "$dir/shlibs-debs" "$dir/shlibs"
    (cd "$dir/shlibs-debs" && apt-get download libc6:mipsel libstdc++6:mipsel libgcc-s1:mipsel libatomic1:mipsel 2>&1 |
        grep -v '^W: Download is performed unsandboxed') || true
    for deb in "$dir"/shlibs-debs/*.deb; do
        name=$(basename "$deb")
        dpkg-deb -R "$deb" "$dir/shlibs/${name%%_*}"
    done
    for p in libc6 libstdc++6 libgcc-s1 libatomic1; do ls "$dir/shlibs/$p/DEBIAN/shlibs" >/dev/null; done
    touch "$dir/shlibs/.complete"
fi
