#!/bin/sh
# SPDX-License-Identifier: MIT
# A capture of a line running full: the client sends SECONDS of data at the
# wire's speed through zeldtu-spy --pcap to a simulator that echoes it, so
# both directions are full; then the capture is counted against the spy's
# summary: every frame and every fault that owns bytes a record, every byte
# relayed in one.  Needs tshark.
# usage: capture_full.sh SIM CAT SPY [SECONDS]
set -eu
sim=$1 cat=$2 spy=$3 seconds=${4:-60}
work=$(mktemp -d)
trap 'kill $sim_pid 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/../tests/tools_lib.sh"
"$sim" --quiet >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
line=$(first_line "$work/sim.out")
"$spy" --pcap "$work/line.pcap" --log "$work/spy.log" "$line" >"$work/spy.out" 2>"$work/spy.err" &
spy_pid=$!
tap=$(first_line "$work/spy.out")
# 230400 baud carries 23040 bytes a second.
head -c $((23040 * seconds)) /dev/urandom >"$work/in.bin"
start=$(date +%s)
"$cat" --keepalive 0 "$tap" <"$work/in.bin" >"$work/out.bin"
took=$(( $(date +%s) - start ))
kill -TERM "$spy_pid"
wait "$spy_pid" || { echo "capture_full: the spy failed: $(cat "$work/spy.err")"; exit 1; }
cmp -s "$work/in.bin" "$work/out.bin" || echo "capture_full: the echo did not come back whole"

summary_total() {  # frames and byte-owning faults in the spy's summary
    frames=$(sed -n 's/^  [a-z>]*: \([0-9]*\) frames.*/\1/p' "$work/spy.log" | awk '{ n += $1 } END { print n }')
    faults=$(sed -n 's/^  faults: //p' "$work/spy.log" | tr ',' '\n' |
        sed -n 's/^ *\(stray bytes\|cut short\) \([0-9]*\)$/\2/p' | awk '{ n += $1 } END { print n + 0 }')
    echo $((frames + faults))
}
records=$(tshark -r "$work/line.pcap" -T fields -e frame.len 2>/dev/null | awk '{ n++; b += $1 - 1 } END { print n, b }')
relayed=$(sed -n 's/^  [a-z>]*: .*, \([0-9]*\) bytes$/\1/p' "$work/spy.log" | awk '{ n += $1 } END { print n }')
expected=$(summary_total)
echo "full line for ${took} s: $(wc -c <"$work/in.bin") bytes each way; capture $(wc -c <"$work/line.pcap") bytes;" \
     "records ${records% *} of $expected expected, holding ${records#* } of $relayed bytes relayed;" \
     "lost $((expected - ${records% *})) records, $((relayed - ${records#* })) bytes"
