#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages unpacked into ROOT, used from there as an installed
# system would use them: the simulator's --help, man zeldtu-spy and
# zeldtu_create(3), tshark finding the dissector in its own plugin folder
# with no -X (the folder is ROOT's, bound over the system's in a mount
# namespace of tshark's own, so the machine's Wireshark is left as it is),
# sigrok-cli loading the protocol decoder from ROOT's folder, and the README's minimal program built with pkg-config against ROOT's
# files and run against ROOT's simulator.
# usage: installed.sh ROOT SOURCE_TREE WORKDIR
set -eu
root=$1 top=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$ma
export LD_LIBRARY_PATH="$libdir"

"$root/usr/bin/zeldtu-sim" --help >"$work/sim-help.txt" 2>&1 || fail "zeldtu-sim --help: $(cat "$work/sim-help.txt")"
grep -qi usage "$work/sim-help.txt" || fail "zeldtu-sim --help printed no usage"
echo "   zeldtu-sim --help: $(head -n 1 "$work/sim-help.txt")"

for page in zeldtu-spy zeldtu_create; do
    MANPATH=$root/usr/share/man MANPAGER=cat MANWIDTH=80 MAN_DISABLE_SECCOMP=1 man "$page" >"$work/man-$page.txt" 2>&1 ||
        fail "man $page: $(cat "$work/man-$page.txt")"
    echo "   man $page: $(grep -m1 -E '^(NAME|SYNOPSIS)' -A1 "$work/man-$page.txt" | tail -n 1 | sed 's/^ *//')"
done

plugins=/usr/lib/$ma/wireshark/plugins
# A home of its own: no personal plugin folder.
export HOME="$work/home"
mkdir -p "$HOME"
[ -f "$root$plugins/zeldtu.lua" ] || fail "no $plugins/zeldtu.lua in the package"
tshark -G protocols 2>/dev/null | cut -f3 | grep -qx zeldtu && fail "this machine's tshark knows zeldtu already: the check would show nothing"
if [ ! -d "$plugins" ] || ! unshare -m true 2>/dev/null; then
    echo "   tshark: cannot bind the package's plugin folder over $plugins here (no mount namespace)"
    [ "${ZELDTU_REQUIRE_ALL:-0}" = 1 ] && fail "the dissector check is required here"
else
    unshare -m sh -c "mount --bind '$root$plugins' '$plugins' && tshark -G protocols" >"$work/protocols.txt" 2>"$work/tshark.err" ||
        fail "tshark -G protocols: $(cat "$work/tshark.err")"
    line=$(awk -F'\t' '$3 == "zeldtu"' "$work/protocols.txt")
    [ -n "$line" ] || fail "tshark -G protocols does not list zeldtu with the package's $plugins: $(cat "$work/tshark.err")"
    echo "   tshark -G protocols (no -X): $line"
fi

decoders=/usr/share/libsigrokdecode/decoders
[ -f "$root$decoders/zeldtu/pd.py" ] || fail "no $decoders/zeldtu in the package"
if command -v sigrok-cli >/dev/null 2>&1; then
    line=$(SIGROKDECODE_DIR="$root$decoders" sigrok-cli --list-supported 2>&1 | grep -E '^ +zeldtu ') ||
        fail "sigrok-cli does not list the package's decoder"
    echo "   sigrok-cli --list-supported:$(echo "$line" | tr -s ' ')"
else
    echo "   sigrok-cli: not installed, the decoder not loaded"
    [ "${ZELDTU_REQUIRE_ALL:-0}" = 1 ] && fail "the decoder check is required here"
fi

export PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs zeldtu) || fail "pkg-config --cflags --libs zeldtu"
echo "   pkg-config --cflags --libs zeldtu: $flags"
awk '/^```c[[:space:]]*$/ { inside = 1; n++; next } /^```/ { inside = 0 } inside && n == 1' "$top/README.md" >"$work/minimal.c"
grep -q 'int main' "$work/minimal.c" || fail "the README's first C example is not its minimal program"
# shellcheck disable=SC2086
cc -o "$work/minimal" "$work/minimal.c" $flags || fail "the minimal program does not build against the package"
ldd "$work/minimal" | grep -q "$libdir/libzeldtu.so.1" || fail "the minimal program does not load the package's library"
"$top/tests/minimal_program_test.sh" echo "$root/usr/bin/zeldtu-sim" "$work/minimal" "$work/minimal-echo" \
    >"$work/minimal.txt" 2>&1 || fail "the minimal program against the package's simulator: $(cat "$work/minimal.txt")"
sed 's/^/   /' "$work/minimal.txt"
