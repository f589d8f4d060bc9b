#!/bin/sh
# SPDX-License-Identifier: MIT
# What the dissector costs: tshark reads a capture of 100,000 records (a
# full line's mix: data frames of 250 bytes and short ones both ways,
# keep-alives, probes and their answers, configurations, and a record of
# stray bytes, of bad headers and of a frame cut short now and then) without
# the dissector and with each one given; the figures are the seconds taken
# and their ratio to tshark's own.  The records' direction bytes state no
# verdict, as in the captures of before the verdict, so that a dissector of
# before reads them too.  Needs tshark, python3 and bc.
# usage: dissector_bench.sh DISSECTOR.lua... (e.g. the one before a change, then after)
set -eu
[ $# -ge 1 ] || { echo "usage: $0 DISSECTOR.lua..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# ZELDTU_BENCH_CAPTURE=FILE keeps the capture.
records=${ZELDTU_BENCH_RECORDS:-100000}

python3 - "$work/line.pcap" "$records" <<'PY'
import random, struct, sys
path, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(19)
def frame(cmd, payload):
    n = len(payload)
    return bytes([0x55, 0xFF, 0xAA, cmd, 0x01, n & 255, n >> 8, (n + (n >> 8)) & 255]) + payload
def data(n): return frame(0x01, bytes(rng.randrange(256) for _ in range(n)))
kinds = [
    (40, lambda: b"\x00" + data(250)), (30, lambda: b"\x01" + data(250)),
    (8, lambda: b"\x00" + data(rng.randrange(1, 40))), (8, lambda: b"\x01" + data(rng.randrange(1, 40))),
    (5, lambda: b"\x00" + frame(0x04, b"")), (3, lambda: b"\x00" + frame(0x05, b"")),
    (3, lambda: b"\x01" + frame(0x05, b"\x01")), (1, lambda: b"\x00" + frame(0x03, bytes([1, 194, 0, 3, 0, 50, 0, 200, 0]))),
    (1, lambda: b"\x01" + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))),
    (1, lambda: b"\x00" + b"\x12" + bytes([0x55, 0xFF, 0xAA, 0x01, 0x01, 0x10, 0x00, 0x11])),
    (1, lambda: b"\x00" + frame(0x01, bytes(16))[:11]),
]
table = [make for weight, make in kinds for _ in range(weight)]
with open(path, "wb") as out:
    out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 147))
    for i in range(count):
        rec = rng.choice(table)()
        out.write(struct.pack("<IIII", 1000 + i // 100, (i % 100) * 10000, len(rec), len(rec)) + rec)
PY
[ -n "${ZELDTU_BENCH_CAPTURE:-}" ] && cp "$work/line.pcap" "$ZELDTU_BENCH_CAPTURE"

# The best of three runs, in seconds.
best() {
    b=""
    for _ in 1 2 3; do
        s=$(date +%s.%N)
        "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
        t=$(echo "$(date +%s.%N) - $s" | bc)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}
# tshark's own figures: reading, filtering, the whole tree.
filter='zeldtu.cmd == "data"'
plain=$(best tshark -r "$work/line.pcap")
filtered=$(best tshark -r "$work/line.pcap" -Y frame)
whole=$(best tshark -r "$work/line.pcap" -V)
echo "tshark alone, $records records: reading ${plain} s, filtering ${filtered} s, -V ${whole} s"
ratio() { echo "scale=1; $1 / $2" | bc; }
for lua in "$@"; do
    p=$(best tshark -X "lua_script:$lua" -r "$work/line.pcap")
    f=$(best tshark -X "lua_script:$lua" -r "$work/line.pcap" -Y "$filter")
    v=$(best tshark -X "lua_script:$lua" -r "$work/line.pcap" -V)
    echo "$lua: reading ${p} s ($(ratio "$p" "$plain") times tshark's own)," \
         "filtering $filter ${f} s ($(ratio "$f" "$filtered") times), -V ${v} s ($(ratio "$v" "$whole") times)"
done
