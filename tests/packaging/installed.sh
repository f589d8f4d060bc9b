#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages unpacked into ROOT, used from there as an installed
# system would use them: the simulator's --help, man zeldtu-spy and
# zeldtu_create(3), tshark finding the dissector in its own plugin folder
# with no -X (the folder is ROOT's, bound over the system's in a mount
# namespace of tshark's own, so the machine's Wireshark is left as it is),
# sigrok-cli loading the protocol decoder from ROOT's folder, and the
# autopkgtest (the README's minimal program built with pkg-config against
# ROOT's files and run against ROOT's simulator).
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
profiles=/usr/share/wireshark/profiles
# A home of its own: no personal plugin folder, profile or DLT_USER table.
export HOME="$work/home"
mkdir -p "$HOME"
[ -f "$root$plugins/zeldtu.lua" ] || fail "no $plugins/zeldtu.lua in the package"
[ -f "$root$profiles/DTU/colorfilters" ] || fail "no $profiles/DTU/colorfilters in the package"
tshark -G protocols 2>/dev/null | cut -f3 | grep -qx zeldtu && fail "this machine's tshark knows zeldtu already: the check would show nothing"
# The test scripts' capture writer (pcap_header, pcap_record); a
# failure here still ends the script.
. "$top/tests/tools_lib.sh"
fail() { echo "FAIL: $*"; exit 1; }
# Records for tshark: a keep-alive, a header with a bad check byte and stray
# bytes; and an Ethernet frame for a user who gave USER0 to Ethernet.
{ pcap_header; pcap_record 1000 0 00 55 ff aa 04 01 00 00 00; pcap_record 1000 1000 40 55 ff aa 01 01 10 00 11; pcap_record 1000 2000 20 61; } \
    >"$work/dtu.pcap"
{ pcap_header; pcap_record 1000 0 ff ff ff ff ff ff 02 00 00 00 00 01 88 b5 61 62 63 64; } >"$work/ether.pcap"
mkdir -p "$work/mapped/.config/wireshark"
echo '"User 0 (DLT=147)","eth_withoutfcs","0","","0",""' >"$work/mapped/.config/wireshark/user_dlts"
if [ ! -d "$plugins" ] || [ ! -d "$profiles" ] || ! unshare -m true 2>/dev/null; then
    echo "   tshark: cannot bind the package's folders over $plugins and $profiles here (no mount namespace)"
    [ "${ZELDTU_REQUIRE_ALL:-0}" = 1 ] && fail "the dissector check is required here"
else
    # The system's profiles with the package's beside them.
    cp -a "$profiles" "$work/profiles" && cp -a "$root$profiles/DTU" "$work/profiles/"
    # shellcheck disable=SC2016
    unshare -m sh -c 'mount --bind "$1" "$2" && mount --bind "$3" "$4" &&
        tshark -G protocols >"$5/protocols.txt" &&
        tshark -r "$5/dtu.pcap" -C DTU --color -T fields -e zeldtu.fault -e frame.coloring_rule.name >"$5/colours.txt" &&
        HOME=$5/mapped tshark -r "$5/ether.pcap" -T fields -e eth.type -e zeldtu.fault >"$5/mapped.txt"' \
        sh "$root$plugins" "$plugins" "$work/profiles" "$profiles" "$work" 2>"$work/tshark.err" ||
        fail "tshark with the package's plugin and profile: $(cat "$work/tshark.err")"
    line=$(awk -F'\t' '$3 == "zeldtu"' "$work/protocols.txt")
    [ -n "$line" ] || fail "tshark -G protocols does not list zeldtu with the package's $plugins: $(cat "$work/tshark.err")"
    echo "   tshark -G protocols (no -X): $line"
    [ "$(cut -f2 "$work/colours.txt" | tr '\n' ,)" = ",Checksum Errors,DTU faults," ] ||
        fail "tshark -C DTU --color: $(cat "$work/colours.txt")"
    echo "   tshark -C DTU --color (the package's profile): $(cut -f2 "$work/colours.txt" | tr '\n' ' ')"
    [ "$(tr '\t' ' ' <"$work/mapped.txt")" = "0x88b5 " ] ||
        fail "a user's DLT_USER mapping of USER0 to Ethernet, with the package's plugin: $(cat "$work/mapped.txt")"
    echo "   a user's USER0 mapped to Ethernet in the DLT_USER table: decoded as Ethernet, not zeldtu"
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

# The autopkgtest (debian/tests/minimal-program), led to the root's files.
export PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
(cd "$top" && AUTOPKGTEST_TMP="$work" ZELDTU_SIM="$root/usr/bin/zeldtu-sim" debian/tests/minimal-program) \
    >"$work/minimal.txt" 2>&1 || fail "debian/tests/minimal-program against the package: $(cat "$work/minimal.txt")"
ldd "$work/minimal" | grep -q "$libdir/libzeldtu.so.1" || fail "the minimal program does not load the package's library"
sed 's/^/   /' "$work/minimal.txt"

# The Yocto recipe's ptest script, with the root's tools in the board's place.
ZELDTU_BIN="$root/usr/bin" sh "$top/packaging/yocto/files/run-ptest" >"$work/ptest.txt" 2>&1 ||
    fail "the Yocto ptest with the package's tools: $(cat "$work/ptest.txt")"
grep -qx 'PASS: round_trip' "$work/ptest.txt" || fail "the Yocto ptest said: $(cat "$work/ptest.txt")"
echo "   the Yocto ptest (packaging/yocto/files/run-ptest) with the package's tools: $(cat "$work/ptest.txt")"

# The Python package: the README's bench (its first Python example) run by
# pytest with the package's plugin, found by its entry point in the root's
# dist-packages, against the root's library and simulator.
if /usr/bin/python3 -c 'import pytest' 2>/dev/null; then
    mkdir -p "$work/python"
    awk '/^```python[[:space:]]*$/ { inside = 1; n++; next } /^```/ { inside = 0 } inside && n == 1' "$top/README.md" \
        >"$work/python/test_readme_bench.py"
    grep -q 'def test_' "$work/python/test_readme_bench.py" || fail "the README's first Python example is not its bench"
    (cd "$work/python" && env -i PATH=/usr/bin:/bin HOME="$work/python" PYTHONDONTWRITEBYTECODE=1 \
        PYTHONPATH="$root/usr/lib/python3/dist-packages" ZELDTU_LIBRARY="$libdir/libzeldtu.so.1" \
        ZELDTU_SIM="$root/usr/bin/zeldtu-sim" /usr/bin/python3 -m pytest -q -p no:cacheprovider test_readme_bench.py) \
        >"$work/python.txt" 2>&1 || fail "the README's Python bench with python3-zeldtu: $(cat "$work/python.txt")"
    echo "   python3-zeldtu: the README's bench under pytest with the package's plugin: $(tail -n 1 "$work/python.txt")"
else
    echo "   python3-zeldtu: pytest is not installed, the README's bench not run"
    [ "${ZELDTU_REQUIRE_ALL:-0}" = 1 ] && fail "the Python package's check is required here"
fi
