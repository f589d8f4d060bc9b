#!/bin/sh
# SPDX-License-Identifier: MIT
# The dissector against the spy on the corners where a record's bytes alone
# are not enough: a bad header broken into by a frame (its check byte in the
# frame's record, its bytes no more than a header's first five), sync bytes
# a frame's first byte rejected as a header; beside them a plain bad check
# byte, a rejected command and a frame cut short.  With the verdict the spy
# writes into each record, the dissector's faults are the spy's summary
# exactly, every bad check byte the spy named a Bad zeldtu.checksum.status,
# and the Info column the spy's timeline (but for the check byte in the next
# record, which the dissector cannot show).
# usage: spy_test.sh SIM SPY DISSECTOR WORKDIR
set -u
sim=$1 spy=$2 dissector=$3 work=$4
. "$(dirname "$0")/../tools_lib.sh"
need tshark
rm -rf "$work" && mkdir -p "$work" || exit 1
sim_pid="" spy_pid=""
trap '[ -n "$spy_pid" ] && kill "$spy_pid" 2>/dev/null; [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null' EXIT

"$sim" --die-with-parent --quiet >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
line=$(first_line "$work/sim.out")
[ -n "$line" ] || { fail "the simulator printed no path: $(cat "$work/sim.err")"; finish spy; }
"$spy" --die-with-parent --pcap "$work/line.pcap" "$line" >"$work/spy.out" 2>"$work/spy.err" &
spy_pid=$!
tap=$(first_line "$work/spy.out")
[ -n "$tap" ] || { fail "the spy printed no path: $(cat "$work/spy.err")"; finish spy; }

keep_alive='\125\377\252\004\001\000\000\000'
for bytes in '\125\377\252\001\001' '\141\125\377\252' '\022\125\377\252\001\001\020\000\021' '\022\125\377\252\011\064'; do
    printf "$bytes$keep_alive" >"$tap"
done
printf '\125\377\252\001\001\020\000\020abc' >"$tap"
wait_for_line "$work/spy.err" 'app>dtu FAULT cut short' || fail "the frame cut short was not seen"
kill -TERM "$spy_pid"
wait "$spy_pid" || fail "the spy exited $?: $(tail -n 3 "$work/spy.err")"
spy_pid=""

records=$(tshark -r "$work/line.pcap" -T fields -e data.data 2>/dev/null)
if ! echo "$records" | grep -q '^[1-9a-f]'; then
    echo "skipped: this spy's records state no verdict (their direction bytes are 00 and 01)"
    exit 77
fi

# The faults that own bytes, by name, as the summary counts them and as
# the dissector does.
summary_faults() {
    sed -n 's/^  faults: //p' "$work/spy.err" | tr ',' '\n' | sed 's/^ //' |
        grep -E '^(bad check byte|cut short|rejected command|stray bytes) ' | tr '\n' ,
}
dissector_faults() {
    tshark_z -r "$work/line.pcap" -T fields -e zeldtu.fault | tr ',' '\n' | grep -v '^$' | sort | uniq -c |
        awk '{ n = $1; $1 = ""; sub(/^ /, ""); printf "%s %d,", $0, n }'
}
[ "$(summary_faults)" = "bad check byte 2,cut short 1,rejected command 2,stray bytes 4," ] ||
    fail "the spy's summary: $(summary_faults)"
[ "$(dissector_faults)" = "$(summary_faults)" ] || fail "faults: the dissector counts $(dissector_faults), the spy $(summary_faults)"
[ "$(tshark_z -r "$work/line.pcap" -Y 'zeldtu.checksum.status == "Bad"' | wc -l)" = 2 ] ||
    fail "not every bad check byte is a Bad zeldtu.checksum.status"

# What the timeline says of each record, a line a record.  The stimulus is
# written faster than the wire, which the timeline says and no record holds.
timeline_records "$work/spy.err" | sed 's/header 8 bytes: 55 FF AA 01 01 55 FF AA, AA where 54 belongs/header 5 bytes: 55 FF AA 01 01, its check byte in the next record/' \
    >"$work/timeline.txt"
tshark_z -r "$work/line.pcap" -T fields -e _ws.col.Info >"$work/info.txt"
cmp -s "$work/timeline.txt" "$work/info.txt" ||
    fail "the Info column and the timeline differ: $(diff "$work/timeline.txt" "$work/info.txt" | head -n 8)"
finish spy
