# SPDX-License-Identifier: MIT
# What the Wireshark checks share; sourced.  Each check script counts its
# failures in $failures and ends with `finish NAME`.
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
finish() {
    [ "$failures" -eq 0 ] && echo "$1: all checks passed"
    exit "$failures"
}
need() {
    command -v "$1" >/dev/null 2>&1 && return 0
    echo "skipped: $1 is not installed"
    exit 77
}

# Waits up to 10 s (or $patience looks) for the command to succeed, looking
# every 50 ms.
wait_until() {
    for _ in $(seq 1 "${patience:-200}"); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}
wait_for_line() { wait_until grep -qF "$2" "$1"; }
first_line() {
    wait_until [ -s "$1" ]
    head -n 1 "$1"
}

# tshark with the dissector $dissector.
tshark_z() { tshark -X "lua_script:$dissector" "$@" 2>/dev/null; }

# A capture written by hand, link type USER0: pcap_header, then
# pcap_record HEX... for each record (its direction byte first; none for an
# empty record), the records a millisecond apart.
le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
hex_bytes() {
    [ $# -eq 0 ] && return
    printf "$(echo "$*" | tr 'A-F' 'a-f' | awk '{
        for (i = 1; i <= NF; i++) printf "\\%03o", (index("0123456789abcdef", substr($i, 1, 1)) - 1) * 16 + index("0123456789abcdef", substr($i, 2, 1)) - 1
    }')"
}
pcap_header() { le32 2712847316; printf '\002\000\004\000'; le32 0; le32 0; le32 262144; le32 147; records=0; }
pcap_record() {
    le32 1000; le32 $((records * 1000)); le32 $#; le32 $#
    hex_bytes "$@"
    records=$((records + 1))
}
