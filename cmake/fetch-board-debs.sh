#!/bin/sh
# SPDX-License-Identifier: MIT
# Fetches what the board's suites need from Debian's archive for mipsel and
# unpacks it (nothing is installed): the Malta kernel that boots under
# qemu-system-mipsel, a static busybox for its initramfs, and musl.
# usage: fetch-board-debs.sh DIR     (unpacks into DIR/root; needs root once,
#                                     for dpkg --add-architecture)
set -eu
dir=$1
[ -f "$dir/root/.complete" ] && exit 0
mkdir -p "$dir"
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    dpkg --add-architecture mipsel
    apt-get update -q
fi
kernel=$(apt-cache depends linux-image-4kc-malta:mipsel | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[ -n "$kernel" ] || { apt-get update -q; kernel=$(apt-cache depends linux-image-4kc-malta:mipsel | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'); }
cd "$dir"
rm -f ./*.deb
apt-get download "$kernel" busybox-static:mipsel musl:mipsel musl-dev:mipsel 2>&1 | grep -v '^W: Download is performed unsandboxed' || true
rm -rf root
for deb in ./*.deb; do dpkg-deb -x "$deb" root; done
ls root/boot/vmlinuz-* root/bin/busybox root/lib/ld-musl-mipsel.so.1 >/dev/null
touch root/.complete
