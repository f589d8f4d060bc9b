#!/bin/sh
# SPDX-License-Identifier: MIT
# Stages libpcap for mipsel, as a firmware build's libpcap package leaves it
# in the staging directory (the sysroot the other packages build against):
# its header and its library with those it needs, from Debian's packages
# unpacked by cmake/fetch-board-debs.sh, in the sysroot's usr/include,
# usr/lib and lib.
# usage: stage-pcap.sh PCAP_ROOT SYSROOT
set -eu
from=$1 to=$2
[ -f "$from/.complete" ] || { echo "libpcap for mipsel is not unpacked in $from: run cmake/fetch-board-debs.sh build/debs" >&2; exit 1; }
mkdir -p "$to/usr/include" "$to/usr/lib" "$to/lib"
cp -a "$from"/usr/include/pcap* "$to/usr/include/"
cp -a "$from"/usr/lib/mipsel-linux-gnu/lib*.so* "$to/usr/lib/"
cp -a "$from"/lib/mipsel-linux-gnu/lib*.so* "$to/lib/"
