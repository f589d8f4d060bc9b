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
checks="sigrok_session"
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

run_checks "$checks"
