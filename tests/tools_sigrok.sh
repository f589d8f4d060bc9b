#!/bin/sh
# SPDX-License-Identifier: MIT
# The sigrok decoder against the spy: a session with faults both ways,
# captured by the spy, rendered into the line's two wires at the wire's rate
# (each record when the capture says) and decoded by sigrok-cli with the
# UART decoder and ours: the frames and faults it names, each way in order
# and in the same words, are the spy's timeline.
# usage: tools_sigrok.sh SIM CAT SPY WORKDIR [EMULATOR ARGS...]
# ZELDTU_SIGROK_DECODERS is the folder holding the decoder (zeldtu/).
set -u
checks="sigrok_session sigrok_pauses"
# The whole round trip, run once more after a failure beside a stall a tool said.
rerun_on_stall="sigrok_session"
. "$(dirname "$0")/tools_lib.sh"
tools_checks "$@"
render="$(dirname "$0")/sigrok/render_capture.py"

need_sigrok() {
    command -v sigrok-cli >/dev/null 2>&1 && return 0
    echo "skipped: the decoder's check needs sigrok-cli, which is not installed"
    exit 77
}

# The timeline's frames and faults of way $2 in file $1, as the decoder says
# them: without the time, and without what the tap alone can tell (its
# reads, a probe's answer awaited, a writer ahead of the wire, the kernel's
# counters, bytes it never passed on).
timeline_of() {
    sed -n "s/^ *[0-9.]* \\($2 .*\\)/\\1/p" "$1" |
        grep -vE "^$2 (raw |FAULT (probe unanswered|faster than the wire|serial errors):|[0-9]+ bytes read were never)"
}

check_sigrok_session() {
    need_sigrok
    head -c 3000 /dev/urandom >"$work/random.bin"
    start_sim --noise --split --empty 3 && start_spy --pcap "$work/line.pcap" && {
        timeout 60 $emu "$cat" --keepalive 0 "$tap" <"$work/random.bin" >"$work/cat.out" 2>"$work/cat.err" ||
            fail "sigrok: client exited $?: $(cat "$work/cat.err")"
        # The application's faults: a bad check byte, a rejected command
        # amid stray bytes, a frame cut short; a keep-alive after each.
        printf '\125\377\252\001\001\020\000\021\125\377\252\004\001\000\000\000' >"$tap"
        printf '\022\125\377\252\011\064\125\377\252\004\001\000\000\000' >"$tap"
        printf '\125\377\252\001\001\020\000\020abc' >"$tap"
        wait_for_line "$work/spy.err" 'app>dtu FAULT cut short' || fail "sigrok: the frame cut short was not seen"
        stop_spy
        stop_sim
        python3 "$render" "$work/line.pcap" "$work/line.sr" >"$work/render.out" || fail "sigrok: the capture did not render"
        SIGROKDECODE_DIR=$ZELDTU_SIGROK_DECODERS sigrok-cli -i "$work/line.sr" \
            -P uart:tx=tx:rx=rx:baudrate=230400,zeldtu -A zeldtu >"$work/sigrok.out" 2>"$work/sigrok.err" ||
            fail "sigrok: sigrok-cli failed: $(head -n 5 "$work/sigrok.err")"
        sed -n 's/^zeldtu-1: //p' "$work/sigrok.out" >"$work/decoded.txt"
        for way in 'app>dtu' 'dtu>app'; do
            timeline_of "$work/spy.err" "$way" >"$work/timeline-$way.txt"
            grep "^$way " "$work/decoded.txt" | grep -vE "^$way (piece|pause) " >"$work/decoded-$way.txt"
            [ -s "$work/timeline-$way.txt" ] || fail "sigrok: $way: the timeline has nothing"
            cmp -s "$work/timeline-$way.txt" "$work/decoded-$way.txt" ||
                fail "sigrok: $way: the decoder and the timeline differ: $(diff "$work/timeline-$way.txt" "$work/decoded-$way.txt" | head -n 6)"
        done
        # What only the wire shows: the frame cut short is paused in for the
        # DTU's quiet time, and the line's split frames came in pieces.
        [ "$(grep -c "^app>dtu pause of 100 ms in a frame" "$work/decoded.txt")" = 1 ] ||
            fail "sigrok: the pause in the frame cut short is not shown: $(grep pause "$work/decoded.txt" | head -n 3)"
        grep -q '^dtu>app piece [0-9]* bytes' "$work/decoded.txt" || fail "sigrok: no pieces shown"
        grep -c '' "$work/decoded.txt" | sed 's/^/sigrok: annotations: /'
        cat "$work/render.out"
    }
}

# A capture of the DTU's bytes written by hand (pcap, link type USER0, each
# record its direction byte 01 and bytes): the time in seconds, then the
# bytes in hex, for each record.
write_capture() {
    python3 - "$@" <<'PY'
import struct, sys
out = sys.argv[1]
with open(out, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 147))
    for rec in sys.argv[2:]:
        at, data = rec.split(":")
        body = b"\x01" + bytes.fromhex(data)
        sec = float(at)
        f.write(struct.pack("<IIII", int(sec), int(round(sec % 1 * 1e6)), len(body), len(body)) + body)
PY
}

# The wire's timing: a data frame whose bytes pause for 50 ms half way is
# one frame with a pause in it; one that pauses for 150 ms, past the DTU's
# quiet time, is given up there and its rest is stray bytes.
check_sigrok_pauses() {
    need_sigrok
    write_capture "$work/pauses.pcap" 0.1:55FFAA0101 0.15:030003616263 0.5:55FFAA0101 0.65:030003616263
    python3 "$render" "$work/pauses.pcap" "$work/pauses.sr" >/dev/null || fail "sigrok pauses: no waveform"
    SIGROKDECODE_DIR=$ZELDTU_SIGROK_DECODERS sigrok-cli -i "$work/pauses.sr" \
        -P uart:tx=tx:rx=rx:baudrate=230400,zeldtu -A zeldtu=frame-dtu:fault-dtu:pause:stall \
        2>&1 | sed -n 's/^zeldtu-1: //p' | sed 's/pause 4[89]\.[0-9]* ms/pause 49 ms/' >"$work/pauses.txt"
    cat >"$work/pauses-expected.txt" <<'TXT'
dtu>app pause 49 ms in a frame
dtu>app data 3 bytes: 61 62 63 "abc"
dtu>app pause of 100 ms in a frame: the DTU's quiet time, the frame is given up
dtu>app FAULT cut short: header 5 bytes: 55 FF AA 01 01
dtu>app FAULT stray bytes: 6 bytes: 03 00 03 61 62 63
TXT
    cmp -s "$work/pauses-expected.txt" "$work/pauses.txt" ||
        fail "sigrok pauses: $(diff "$work/pauses-expected.txt" "$work/pauses.txt")"
}

run_checks "$checks"
