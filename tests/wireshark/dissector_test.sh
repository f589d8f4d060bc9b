#!/bin/sh
# SPDX-License-Identifier: MIT
# The dissector on captures written by hand: every record claimed and said,
# the tap's verdict taken where the direction byte states it, the faults as
# Wireshark's fields, expert items and colouring rules find them.
# usage: dissector_test.sh DISSECTOR WORKDIR
set -u
dissector=$1 work=$2
. "$(dirname "$0")/../tools_lib.sh"
need tshark
rm -rf "$work" && mkdir -p "$work" || exit 1

# Each record (in hex, its direction byte first; "-" for an empty record),
# what the Info column says of it, and its zeldtu.fault values.
# The direction bytes: 0x00/0x01 state no verdict (the bytes tell), 0x10
# frame, 0x20 stray bytes, 0x30 cut short, 0x40 a header with a bad check
# byte among them, 0x80 one with a rejected command.
cases='
-|empty record|empty record
00|direction byte alone|direction byte alone
07 55 ff aa 04 01 00 00 00|unknown direction byte 7|unknown direction byte
02 61|unknown direction byte 2|unknown direction byte
d0 55 ff aa 04 01 00 00 00|unknown direction byte 208|unknown direction byte
00 55 ff aa 04 01 00 00 00|app>dtu keep-alive|
11 55 ff aa 05 01 01 00 01 01|dtu>app probe answer 01 "."|
00 55 ff aa 01 01|app>dtu FAULT cut short: header 5 bytes: 55 FF AA 01 01|cut short
60 55 ff aa 01 01|app>dtu FAULT bad check byte: header 5 bytes: 55 FF AA 01 01, its check byte in the next record; FAULT stray bytes: 5 bytes: 55 FF AA 01 01|bad check byte,stray bytes
60 12 55 ff aa 01 01 10 00 11|app>dtu FAULT bad check byte: header 8 bytes: 55 FF AA 01 01 10 00 11, 11 where 10 belongs; FAULT stray bytes: 9 bytes: 12 55 FF AA 01 01 10 00 11|bad check byte,stray bytes
00 12 55 ff aa 09 34|app>dtu FAULT rejected command: 0x09 after 55 FF AA; FAULT stray bytes: 6 bytes: 12 55 FF AA 09 34|rejected command,stray bytes
a0 61 55 ff aa|app>dtu FAULT rejected command: 0x55 after 55 FF AA; FAULT stray bytes: 4 bytes: 61 55 FF AA|rejected command,stray bytes
20 61 55 ff aa|app>dtu FAULT stray bytes: 4 bytes: 61 55 FF AA|stray bytes
a1 55 ff aa 07 01 00 00 00 62|dtu>app FAULT rejected command: 0x07 after 55 FF AA; FAULT stray bytes: 9 bytes: 55 FF AA 07 01 00 00 00 62|rejected command,stray bytes
31 55 ff aa 01 01 10 00 10 61 62 63|dtu>app FAULT cut short: header 8 bytes: 55 FF AA 01 01 10 00 10, 3 of 16 payload bytes|cut short
10 55 ff aa 01 01 03 00 03 07 68 69|app>dtu data 3 bytes: 07 68 69 ".hi"|
10 55 ff aa 03 01 09 00 09 01 c2 00 5b 00 32 00 c8 00|app>dtu config: baud 115200, data bits 8, parity even, stop bits 1, flag 1, word1 50, word2 200|
'
each_case() { echo "$cases" | grep -v '^$'; }
{
    pcap_header
    n=0
    each_case | while IFS='|' read -r hex _ _; do
        [ "$hex" = - ] && hex=""
        pcap_record 1000 $((n * 1000)) $hex
        n=$((n + 1))
    done
} >"$work/odd.pcap"

# Every record claimed and said as the table says, its faults as fields and
# one expert item for each kind of fault in it, under the fault's name alone.
each_case | awk -F'|' '{ print "ZELDTU\t" $2 "\t" $3 "\t" $3 }' >"$work/expected.txt"
tshark_z -r "$work/odd.pcap" -T fields -e _ws.col.Protocol -e _ws.col.Info -e zeldtu.fault -e _ws.expert.message \
    >"$work/got.txt"
cmp -s "$work/expected.txt" "$work/got.txt" ||
    fail "records: $(diff "$work/expected.txt" "$work/got.txt" | head -n 12)"
[ "$(tshark_z -r "$work/odd.pcap" | wc -l)" = "$(each_case | wc -l)" ] || fail "records: not one row each"
# Record faults are the capture's, filed as malformed; line faults are not.
[ "$(tshark_z -r "$work/odd.pcap" -Y _ws.malformed -T fields -e zeldtu.fault | sort -u | tr '\n' ,)" = \
  "direction byte alone,empty record,unknown direction byte," ] || fail "malformed: $(tshark_z -r "$work/odd.pcap" -Y _ws.malformed -T fields -e zeldtu.fault)"

# Filters: a bad check byte, in the record or beyond it, is a Bad
# zeldtu.checksum.status; a rejected command's byte is a zeldtu.cmd; the
# command's name works quoted; the line byte's parts are masked fields.
[ "$(tshark_z -r "$work/odd.pcap" -Y 'zeldtu.checksum.status == "Bad"' -T fields -e frame.number -e zeldtu.checksum | tr '\t\n' ' ,')" = \
  "9 ,10 0x11," ] || fail "checksum status: $(tshark_z -r "$work/odd.pcap" -Y 'zeldtu.checksum.status == "Bad"' -T fields -e frame.number)"
[ "$(tshark_z -r "$work/odd.pcap" -Y 'zeldtu.checksum.status == "Good"' | wc -l)" = 5 ] || fail "checksum status: the good ones"
[ "$(tshark_z -r "$work/odd.pcap" -Y 'zeldtu.cmd == 0x09 || zeldtu.cmd == 0x07' -T fields -e frame.number | tr '\n' ,)" = "11,14," ] ||
    fail "a rejected command's byte is not zeldtu.cmd"
[ "$(tshark_z -r "$work/odd.pcap" -Y 'zeldtu.cmd == "data" && !zeldtu.fault' -T fields -e frame.number)" = 16 ] ||
    fail 'zeldtu.cmd == "data"'
[ "$(tshark_z -r "$work/odd.pcap" -Y 'zeldtu.config.parity == "even"' -T fields -e zeldtu.config.data_bits \
      -e zeldtu.config.parity -e zeldtu.config.stop_bits -e zeldtu.config.flag | tr '\t' ' ')" = "3 3 0 1" ] ||
    fail "the line byte's masked fields"
[ "$(tshark_z -r "$work/odd.pcap" -Y 'zeldtu.verdict == "stray bytes" && zeldtu.verdict.rejected_command == 1' | wc -l)" = 2 ] ||
    fail "the verdict's fields"

# With the id preference, the id byte is a field and in the Info column.
[ "$(tshark_z -r "$work/odd.pcap" -o zeldtu.id_frames:TRUE -Y zeldtu.id -T fields -e zeldtu.id -e _ws.col.Info | tr '\t' ' ')" = \
  '7 app>dtu data 3 bytes (id 7): 07 68 69 ".hi"' ] || fail "the id byte"

# One record of many bad headers: each a zeldtu.fault with its Bad check
# byte, one expert item with their count; no taps lost.
many=$(for _ in $(seq 1 2000); do printf '55 ff aa 01 01 10 00 11 '; done)
{ pcap_header; pcap_record 1000 0 60 $many; for n in $(seq 1 50); do pcap_record 1000 $((n * 1000)) 20 61; done; } >"$work/many.pcap"
tshark -X "lua_script:$dissector" -r "$work/many.pcap" -q -z expert >"$work/expert.txt" 2>"$work/expert.err"
grep -q 'Too many' "$work/expert.err" && fail "many bad headers: $(cat "$work/expert.err")"
for line in '1 Checksum ZELDTU bad check byte' '51 Protocol ZELDTU stray bytes'; do
    grep -q "^ *$(echo "$line" | sed 's/ /  */g')\$" "$work/expert.txt" || fail "-z expert has no line: $line: $(cat "$work/expert.txt")"
done
[ "$(tshark_z -r "$work/many.pcap" -c 1 -T fields -e zeldtu.fault.count -e zeldtu.checksum.status -E occurrence=l)" = "2000	0" ] ||
    fail "many bad headers: count $(tshark_z -r "$work/many.pcap" -c 1 -T fields -e zeldtu.fault.count)"
[ "$(tshark_z -r "$work/many.pcap" -c 1 -T fields -e zeldtu.fault | tr , "\n" | grep -c '^bad check byte$')" = 2000 ] ||
    fail "many bad headers: not a zeldtu.fault each"

# The preference off leaves USER0 to Wireshark's DLT_USER table: without an
# entry the records are not the dissector's, with one for zeldtu they are.
mkdir -p "$work/home/.config/wireshark"
[ "$(HOME=$work/home tshark_z -r "$work/odd.pcap" -o zeldtu.user0:FALSE -Y zeldtu | wc -l)" = 0 ] ||
    fail "USER0 still taken with the preference off"
echo '"User 0 (DLT=147)","zeldtu","0","","0",""' >"$work/home/.config/wireshark/user_dlts"
[ "$(HOME=$work/home tshark_z -r "$work/odd.pcap" -o zeldtu.user0:FALSE -Y zeldtu | wc -l)" = "$(each_case | wc -l)" ] ||
    fail "the DLT_USER table's entry for zeldtu not taken"

# A user's own DLT_USER mapping of USER0 stands, the preference at its
# default: other bytes decode as that mapping says, none as zeldtu's.
mkdir -p "$work/mapped/.config/wireshark"
echo '"User 0 (DLT=147)","eth_withoutfcs","0","","0",""' >"$work/mapped/.config/wireshark/user_dlts"
{ pcap_header; pcap_record 1000 0 ff ff ff ff ff ff 02 00 00 00 00 01 88 b5 61 62 63 64; } >"$work/ether.pcap"
[ "$(HOME=$work/mapped tshark_z -r "$work/ether.pcap" -T fields -e eth.type -e zeldtu.fault | tr '\t' ' ')" = "0x88b5 " ] ||
    fail "the user's DLT_USER mapping of USER0 not taken: $(HOME=$work/mapped tshark_z -r "$work/ether.pcap")"
[ "$(HOME=$work/mapped tshark_z -r "$work/odd.pcap" -Y zeldtu | wc -l)" = 0 ] || fail "USER0 taken over the user's mapping"

# The colouring rules as the README gives them: Wireshark's own "Checksum
# Errors" with zeldtu's term added, and one for the other faults after it.
sed -n 's/^@Checksum Errors@\(.*\)@\(\[[0-9,]*\]\[[0-9,]*\]\)$/@Checksum Errors@\1 || zeldtu.checksum.status == "Bad"@\2\n@DTU faults@zeldtu.fault@[65535,64764,40092][4718,10030,11796]/p' \
    /usr/share/wireshark/colorfilters >"$work/home/.config/wireshark/colorfilters"
[ "$(HOME=$work/home tshark_z -r "$work/odd.pcap" --color -T fields -e frame.coloring_rule.name | sort | uniq -c | awk '{ $1 = $1 } 1' | tr '\n' ,)" = \
  "4,2 Checksum Errors,11 DTU faults," ] || fail "colouring: $(HOME=$work/home tshark_z -r "$work/odd.pcap" --color -T fields -e frame.number -e frame.coloring_rule.name | tr '\t\n' ' ,')"

# The "DTU" configuration profile's rules (tools/wireshark/profile), the
# profile copied into a personal profiles folder: the same colours.
mkdir -p "$work/profiled/.config/wireshark/profiles/DTU"
cp "$(dirname "$dissector")/profile/colorfilters" "$work/profiled/.config/wireshark/profiles/DTU/"
[ "$(HOME=$work/profiled tshark_z -C DTU -r "$work/odd.pcap" --color -T fields -e frame.coloring_rule.name | sort | uniq -c | awk '{ $1 = $1 } 1' | tr '\n' ,)" = \
  "4,2 Checksum Errors,11 DTU faults," ] || fail "the DTU profile's colouring: $(HOME=$work/profiled tshark_z -C DTU -r "$work/odd.pcap" --color -T fields -e frame.number -e frame.coloring_rule.name | tr '\t\n' ' ,')"

finish dissector
