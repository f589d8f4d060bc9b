#!/bin/sh
# SPDX-License-Identifier: MIT
# A short tour: the simulated DTU on a pseudo-terminal, zeldtu-cat starting it
# up, a message sent and its echo received, the same through the tap
# zeldtu-spy with a capture of the line (decoded by tshark where it is
# installed), and a clean stop.
# usage: demo.sh BUILD_DIR
set -eu
bin=$1/tools
dissector=$(dirname "$0")/wireshark/zeldtu.lua
# Captures are built where libpcap was found.
capture=""
grep -q '^PCAP_LIBRARY:FILEPATH=.*NOTFOUND' "$1/CMakeCache.txt" 2>/dev/null || capture=yes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# first_line: the first line a tool prints (a path), once it has printed it.
. "$(dirname "$0")/../tests/tools_lib.sh"

echo "== starting the simulated DTU: zeldtu-sim"
"$bin/zeldtu-sim" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
tty=$(first_line "$work/sim.out")
echo "   it plays the DTU behind $tty"
echo
echo "== zeldtu-cat --trace --baud 115200 --line 8N1 --word1 50 --word2 200 --init ID01 $tty"
echo "   (start-up takes about 4 s: restart, 2 s, then a probe a second until the DTU answers)"
printf 'hello, DTU\n' | "$bin/zeldtu-cat" --trace --baud 115200 --line 8N1 --word1 50 --word2 200 --init ID01 "$tty" \
    >"$work/cat.out" 2>"$work/cat.err"
sed 's/^/   /' "$work/cat.err"
echo
if [ -n "$capture" ]; then
    echo "== the same line through the tap: zeldtu-spy --pcap line.pcap $tty, and zeldtu-cat on the tap's terminal"
    set -- --pcap "$work/line.pcap"
else
    echo "== the same line through the tap: zeldtu-spy $tty, and zeldtu-cat on the tap's terminal"
    set --
fi
"$bin/zeldtu-spy" "$@" "$tty" >"$work/spy.out" 2>"$work/spy.err" &
spy=$!
tap=$(first_line "$work/spy.out")
printf 'hello again\n' | "$bin/zeldtu-cat" "$tap" >/dev/null 2>&1
kill -TERM "$spy"
wait "$spy" || true
echo "   the tap's timeline (ms since it started, direction, frame or fault) and its summary:"
sed 's/^/   /' "$work/spy.err"
echo
if [ -n "$capture" ] && command -v tshark >/dev/null 2>&1; then
    echo "== the tap's capture as tshark decodes it: tshark -X lua_script:tools/wireshark/zeldtu.lua -r line.pcap"
    tshark -X "lua_script:$dissector" -r "$work/line.pcap" 2>/dev/null | sed 's/^/   /'
    echo "   (zeldtu-sim --replay line.pcap would play its DTU side back against an application)"
    echo
elif [ -n "$capture" ]; then
    echo "== the tap wrote a capture of the line ($(wc -c <"$work/line.pcap") bytes); install tshark to see it decoded"
    echo
fi
echo "== what the DTU saw and sent (its log)"
kill -INT "$sim"
wait "$sim" && stopped="cleanly" || stopped="with status $?"
sed 's/^/   /' "$work/sim.err"
echo
echo "== data zeldtu-cat received (its standard output)"
sed 's/^/   /' "$work/cat.out"
echo
echo "== the DTU stopped $stopped"
