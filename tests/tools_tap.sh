#!/bin/sh
# SPDX-License-Identifier: MIT
# The tap between the client and the simulator: the timeline, the faults it
# names, a reader that holds it back, closed descriptors.
# usage: tools_tap.sh SIM CAT SPY WORKDIR [EMULATOR ARGS...]
# ZELDTU_TOOLS_CHECK names the checks to run (default: all of them, as listed
# on the checks= line, which the build reads too).
set -u
checks="tap_round_trip tap_faults tap_cut_short tap_held_reader tap_hang_up_held tap_late closed_descriptors tap_unread_timeline tap_link_file"
# Whole round trips, run once more after a failure beside a stall a tool said.
rerun_on_stall="tap_round_trip tap_faults tap_unread_timeline"
. "$(dirname "$0")/tools_lib.sh"
tools_checks "$@"

# Through the tap: a random 32 KiB round trip arrives byte for byte, and the
# timeline shows the start-up, the configuration and the data in order.
check_tap_round_trip() {
    head -c 32768 /dev/urandom >"$work/random.bin"
    start_sim && start_spy && {
        timeout 60 $emu "$cat" --word1 7 "$tap" <"$work/random.bin" >"$work/cat.out" 2>"$work/cat.err"
        rc=$?
        [ "$rc" -eq 0 ] || fail "tap round trip: client exited $rc: $(cat "$work/cat.err")"
        cmp -s "$work/random.bin" "$work/cat.out" || fail "tap round trip: $(wc -c <"$work/cat.out") bytes came back, not the same 32768"
        stop_spy
        # The answer to the first probe is read by the next try, or by its own
        # when the client was held up between its writes and its read: one
        # probe or two, and the counts below follow.
        probes=$(sed -n 's/^ *[0-9.]* app>dtu probe$/p/p' "$work/spy.err" | wc -l)
        [ "$probes" -eq 1 ] || [ "$probes" -eq 2 ] || fail "tap round trip: $probes probes"
        want="app>dtu restart,"
        for _ in $(seq 1 "$probes"); do want="${want}app>dtu probe,dtu>app probe answer,"; done
        want="${want}app>dtu config,app>dtu data,"
        order=$(sed -n 's/^ *[0-9.]* \(app>dtu\|dtu>app\) \(restart\|probe answer\|probe\|config\|data\).*/\1 \2/p' "$work/spy.err" | uniq | head -n $((3 + 2 * probes)) | tr '\n' ,)
        [ "$order" = "$want" ] || fail "tap timeline out of order: $order"
        grep -q 'app>dtu config: baud 115200, data bits 8, parity none, stop bits 1, flag 0, word1 7, word2 0' "$work/spy.err" ||
            fail "tap: configuration not decoded"
        # The tap cannot tell a read of its own made late on a busy machine from
        # an application writing in bursts; every other fault is a real one here.
        grep FAULT "$work/spy.err" | grep -v 'faster than the wire' >"$work/faults"
        [ -s "$work/faults" ] && fail "tap: faults on a clean line: $(head -n 3 "$work/faults")"
        # Input is read 4096 bytes at a time and sent in frames of 250: 8 x 17.
        grep -q "^  app>dtu: $((138 + 2 * probes)) frames (data 136, config 1, keep-alive $probes, probe $probes, restart 1), $((33881 + 16 * probes)) bytes\$" "$work/spy.err" ||
            fail "tap: summary: $(grep '^  app>dtu' "$work/spy.err")"
        grep -q "^  dtu>app: $((136 + probes)) frames (data 136, probe $probes), $((33856 + 9 * probes)) bytes\$" "$work/spy.err" ||
            fail "tap: summary: $(grep '^  dtu>app' "$work/spy.err")"
        stop_sim
    }
}

# Faults the simulator injects are named on the timeline and counted; the
# summary counts by the library's names what the client's library counted
# (but for the noise around the start-up's answers, which the library
# throws away with the answers unlooked at).
check_tap_faults() {
    start_sim --noise --split --empty 3 && start_spy --events "$work/spy.events" && {
        printf 'abc' | timeout 60 $emu "$cat" --status "$work/status.json" "$tap" >"$work/cat.out" 2>"$work/cat.err"
        [ "$(cat "$work/cat.out")" = "abc" ] || fail "faulty line: got '$(cat "$work/cat.out")'"
        stop_spy
        grep -q 'dtu>app FAULT stray bytes: ' "$work/spy.err" || fail "tap: noise not named"
        grep -q 'dtu>app FAULT empty data frames: a run of 3$' "$work/spy.err" || fail "tap: empty frames not named"
        grep -q 'dtu>app data 3 bytes: 61 62 63 "abc"' "$work/spy.err" || fail "tap: split frame not decoded whole"
        grep -q '^  faults: .*empty data frames 1.*stray bytes [0-9]' "$work/spy.err" || fail "tap: summary: $(grep faults: "$work/spy.err")"
        counts=$(sed -n 's/^  as the library counts: //p' "$work/spy.err")
        status=$(cat "$work/status.json")
        for c in frames_sent bytes_sent frames_short data_frames_received payload_bytes_received empty_data_frames \
            headers_bad_check headers_bad_command hangups; do
            tap=$(printf '%s\n' "$counts" | tr ',' '\n' | sed -n "s/^ *$c \([0-9]*\)$/\1/p")
            lib=$(printf '%s' "$status" | sed -n "s/.*\"$c\": \([0-9]*\).*/\1/p")
            [ -n "$tap" ] && [ "$tap" = "$lib" ] || fail "tap: $c: the tap counted '$tap', the library $lib: $counts / $status"
        done
        # The event stream's stop says the same counts by the same names.
        events=$(sed -n 's/.*"event":"stop".*"link_counters":{\([^}]*\)}.*/\1/p' "$work/spy.events" |
            sed 's/"\([a-z_]*\)":\([0-9]*\)/\1 \2/g; s/,/, /g')
        [ -n "$counts" ] && [ "$events" = "$counts" ] || fail "tap: the stop event's link_counters '$events', the summary's '$counts'"
        skipped=$(printf '%s\n' "$counts" | tr ',' '\n' | sed -n 's/^ *bytes_skipped \([0-9]*\)$/\1/p')
        [ "$skipped" -gt 0 ] || fail "tap: no bytes_skipped counted on a noisy line: $counts"
        stop_sim
    }
}

# A header cut short, and an application that writes faster than the wire.
check_tap_cut_short() {
    start_sim && start_spy && {
        timeout 10 $emu "$cat" --keepalive 0 --linger 0 "$tap" </dev/null >/dev/null 2>&1
        printf '\125\377\252\001\001\020\000\020abc' >"$tap"
        wait_for_line "$work/spy.err" 'app>dtu FAULT cut short'
        head -c 2000 /dev/zero >"$tap"
        wait_for_line "$work/spy.err" 'app>dtu FAULT faster than the wire'
        stop_spy
        grep -q 'app>dtu FAULT cut short: header 8 bytes: 55 FF AA 01 01 10 00 10, 3 of 16 payload bytes' "$work/spy.err" ||
            fail "tap: cut-short frame not named: $(grep FAULT "$work/spy.err")"
        grep -q 'app>dtu FAULT faster than the wire' "$work/spy.err" || fail "tap: fast writer not named"
        stop_sim
    }
}

# An application that does not read fills the tap's queue, and the tap
# stops reading the DTU: the frame it is half way through is not cut short
# while the rest waits at the port, and all of it arrives once read.  The
# DTU sends two configurations' worth of --send (240 KB in frames of 20472
# bytes and one of 17640 each time), more than the application's terminal
# and the tap's queue hold together.
check_tap_held_reader() {
    start_sim --quiet --send "$(head -c 120000 /dev/zero | tr '\0' 'q')" && start_spy --raw && {
        hex_bytes $config_frame $config_frame >"$tap"
        # Once the tap has read more than its queue holds and reads no more
        # for three times the quiet time, a frame it took for cut short would
        # be on the timeline.  (A tap merely slow to run ends the wait early:
        # the check then shows less, never a false failure.)
        read_before=-1 still=0
        for _ in $(seq 1 200); do
            read_now=$(sed -n 's/^ *[0-9.]* dtu>app raw \([0-9]*\) bytes\{0,1\}:.*/\1/p' "$work/spy.err" | awk '{ n += $1 } END { print n + 0 }')
            if [ "$read_now" -eq "$read_before" ]; then still=$((still + 1)); else still=0; fi
            [ "$read_now" -gt 65536 ] && [ "$still" -ge 6 ] && break
            read_before=$read_now
            sleep 0.05
        done
        timeout 30 head -c 240096 <"$tap" >"$work/got"
        stop_spy
        [ "$(wc -c <"$work/got")" -eq 240096 ] || fail "held reader: $(wc -c <"$work/got") of 240096 bytes arrived"
        grep 'dtu>app FAULT' "$work/spy.err" >"$work/faults"
        [ -s "$work/faults" ] && fail "held reader: the tap named faults of a clean line: $(head -n 3 "$work/faults")"
        grep -q '^  dtu>app: 12 frames (data 12), 240096 bytes$' "$work/spy.err" ||
            fail "held reader: summary: $(grep '^  dtu>app' "$work/spy.err")"
        stop_sim
    }
}

# The spy's queue towards an application that does not read is full when
# the DTU hangs up: the hang-up is seen all the same (no spinning on it), the
# spy says the line is gone and ends with 1.
check_tap_hang_up_held() {
    start_sim --quiet --send "$(head -c 120000 /dev/zero | tr '\0' 'q')" && start_spy --raw && {
        hex_bytes $config_frame $config_frame >"$tap"
        read_full() { [ "$(sed -n 's/^ *[0-9.]* dtu>app raw \([0-9]*\) bytes\{0,1\}:.*/\1/p' "$work/spy.err" | awk '{ n += $1 } END { print n + 0 }')" -gt 65536 ]; }
        wait_until read_full || fail "held hang-up: the spy's queue never filled"
        kill -KILL "$sim_pid"
        wait "$sim_pid" 2>/dev/null
        start=$(uptime_ms)
        for _ in $(seq 1 100); do kill -0 "$spy_pid" 2>/dev/null || break; sleep 0.1; done
        took=$(( ($(uptime_ms) - start) / 1000 ))
        kill -0 "$spy_pid" 2>/dev/null && { kill "$spy_pid"; fail "held hang-up: the spy did not end"; }
        wait "$spy_pid"
        rc=$?
        [ "$rc" -eq 1 ] && grep -q 'dtu>app the line is gone' "$work/spy.err" ||
            fail "held hang-up: spy exited $rc after ${took} s: $(grep -v raw "$work/spy.err" | tail -n 4)"
        grep -q '^  serial counters: none (the DTU.s device keeps none: a pseudo-terminal, or a driver without them)$' "$work/spy.err" ||
            fail "held hang-up: the summary does not say the pseudo-terminal has no serial counters"
        grep -q '^  dtu>app: [0-9]* bytes read and never passed on$' "$work/spy.err" ||
            fail "held hang-up: what never reached the application is not said: $(grep '^  ' "$work/spy.err")"
    }
}

# A tap kept from running while a probe waits for its answer says that it
# woke late, so that a fault it judged by time then is told from the line's.
check_tap_late() {
    start_sim --quiet --silent 30 && start_spy && {
        timeout 30 $emu "$cat" --linger 0 "$tap" </dev/null >/dev/null 2>&1 &
        client=$!
        wait_for_line "$work/spy.err" 'app>dtu probe$' || fail "late tap: no probe"
        kill -STOP "$spy_pid"
        sleep 1.5
        kill -CONT "$spy_pid"
        wait_for_line "$work/spy.err" ' the tap woke [0-9]* ms late: the machine kept it from running' ||
            fail "late tap: not said: $(tail -n 3 "$work/spy.err")"
        kill "$client" 2>/dev/null
        wait "$client" 2>/dev/null
        stop_spy
        stop_sim
    }
}

# Closed standard descriptors: the port never becomes one of them, so
# nothing meant for standard output reaches the line.
check_closed_descriptors() {
    start_sim && start_spy && {
        printf 'hi' | timeout 30 $emu "$cat" "$tap" >&- 2>"$work/cat.err"
        rc1=$?
        timeout 30 $emu "$cat" "$tap" <&- >/dev/null 2>&1
        rc2=$?
        stop_spy
        [ "$rc1" -eq 0 ] && [ "$rc2" -eq 0 ] || fail "closed descriptors: exits $rc1 and $rc2"
        grep -q 'app>dtu FAULT' "$work/spy.err" && fail "closed descriptors: bytes outside frames went to the DTU"
        stop_sim
    }
}

# A timeline nobody reads (standard error a pipe whose reader takes
# nothing) costs lines, never the relay: a 256 KiB round trip arrives byte
# for byte, and SIGTERM ends the tap promptly all the same.  The tap's late
# wake-ups are in its events, which are read.
check_tap_unread_timeline() {
    head -c 262144 /dev/urandom >"$work/random.bin"
    rm -f "$work/err.fifo" && mkfifo "$work/err.fifo"
    sleep 600 <>"$work/err.fifo" &
    holder=$!
    start_sim --quiet && {
        : >"$work/spy.out"
        $emu "$spy" --die-with-parent --raw --events "$work/spy.events" "$line" >"$work/spy.out" 2>"$work/err.fifo" &
        spy_pid=$!
        tap=$(first_line "$work/spy.out")
        timeout 120 $emu "$cat" "$tap" <"$work/random.bin" >"$work/cat.out" 2>"$work/cat.err"
        rc=$?
        [ "$rc" -eq 0 ] || fail "unread timeline: client exited $rc: $(cat "$work/cat.err")"
        cmp -s "$work/random.bin" "$work/cat.out" || fail "unread timeline: $(wc -c <"$work/cat.out") bytes came back, not the same 262144"
        ( sleep 10; kill -KILL "$spy_pid" 2>/dev/null ) &
        guard=$!
        t0=$(uptime_ms)
        kill -TERM "$spy_pid"
        wait "$spy_pid"
        rc=$?
        t1=$(uptime_ms)
        kill "$guard" 2>/dev/null
        wait "$guard" 2>/dev/null
        [ "$rc" -eq 0 ] || fail "unread timeline: the tap exited $rc on SIGTERM (137: it did not stop within 10 s)"
        echo "unread timeline: the tap ended $((t1 - t0)) ms after SIGTERM"
        stop_sim
    }
    kill "$holder"
    wait "$holder" 2>/dev/null
}

# --link at a file that is not a symbolic link is refused, the file kept.
check_tap_link_file() {
    start_sim --quiet && {
        echo mine >"$work/app"
        $emu "$spy" --link "$work/app" "$line" >/dev/null 2>"$work/err"
        rc=$?
        [ "$rc" -eq 1 ] && grep -q "^zeldtu-spy: --link $work/app: there is a file there that is not a symbolic link\$" "$work/err" &&
            [ "$(cat "$work/app")" = mine ] || fail "link at a file: exit $rc, $(cat "$work/err"), the file holds $(cat "$work/app" 2>&1)"
        stop_sim
    }
}

run_checks "$checks"
