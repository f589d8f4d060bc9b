#!/bin/sh
# SPDX-License-Identifier: MIT
# The simulator and the client end to end: the round trip, a silent DTU,
# id frames, numbers, a DTU that vanishes, a broken output, the counters'
# status file, bad options.
# usage: tools_client.sh SIM CAT SPY WORKDIR [EMULATOR ARGS...]
# ZELDTU_TOOLS_CHECK names the checks to run (default: all of them, as listed
# on the checks= line, which the build reads too).
set -u
checks="round_trip silent id_frames numbers vanished broken_output status client_held_off options"
# Whole round trips, run once more after a failure beside a stall a tool said.
rerun_on_stall="round_trip id_frames status"
. "$(dirname "$0")/tools_lib.sh"
tools_checks "$@"

# Round trip: a message out and its echo back, the configuration as decoded.
check_round_trip() {
    start_sim && {
        printf 'hello DTU' | $emu "$cat" --baud 9600 --line 7E2 --word1 50 --word2 200 --init ID01 "$line" \
            >"$work/cat.out" 2>"$work/cat.err"
        rc=$?
        [ "$rc" -eq 0 ] || fail "round trip: client exited $rc: $(cat "$work/cat.err")"
        [ "$(cat "$work/cat.out")" = "ID01hello DTU" ] || fail "round trip: got '$(cat "$work/cat.out")'"
        grep -q 'config: baud 9600, data bits 7, parity even, stop bits 2, flag 0, word1 50, word2 200' "$work/sim.err" ||
            fail "round trip: configuration not decoded: $(cat "$work/sim.err")"
        grep -q '<- data 9 bytes: 68 65 6C 6C 6F 20 44 54 55 "hello DTU"' "$work/sim.err" || fail "round trip: data not decoded"
        grep -q '^dtu: FAULT ' "$work/sim.err" && fail "round trip: the simulator gave up or skipped bytes of a clean line"
        stop_sim
    }
}

# A client held off in the middle of a frame from the DTU, past its quiet
# time, as a machine that stops every process at once holds it with the
# sender: stopped after the simulator, let go 20 ms before it, the client
# gives the line its moment, says so, and takes the frame whole.  (A
# simulator that only runs again once the moment is over, or that the machine
# stalls again, said, is not judged; nor is a client that this check, held by
# the machine, stopped only once the line had been quiet for DTU_QUIET_MS,
# 100 ms, while it ran: it then rightly gave the frame up.)
check_client_held_off() {
    start_sim --quiet --split --send "$(head -c 4000 /dev/zero | tr '\0' 'q')" && {
        "$cat" --linger 2 "$line" </dev/null >"$work/cat.out" 2>"$work/cat.err" &
        client=$!
        wait_until [ -s "$work/cat.out" ] || fail "client held off: nothing came"
        stopping=$(uptime_ms)
        kill -STOP "$sim_pid"
        # The client takes what the terminal holds, then waits for the rest.
        sleep 0.05
        kill -STOP "$client"
        client_stopped_ms=$(($(uptime_ms) - stopping))
        sleep 0.3
        kill -CONT "$client"
        sleep 0.02
        kill -CONT "$sim_pid"
        resumed=$(uptime_ms)
        looks=0
        until grep -q 'woke [0-9]* ms late in the middle of a frame it sends' "$work/sim.err" || [ "$looks" -gt 5000 ]; do
            looks=$((looks + 1))
        done
        sim_ran_ms=$(($(uptime_ms) - resumed))
        wait_until ! kill -0 "$client" 2>/dev/null
        kill "$client" 2>/dev/null
        wait "$client" 2>/dev/null
        said='^zeldtu-cat: .*: the client woke [0-9]* ms late in the middle of a frame it reads: the machine kept it from running, and the line has 50 ms more$'
        if [ "$(wc -c <"$work/cat.out")" -eq 4000 ]; then
            grep -q "$said" "$work/cat.err" || fail "client held off: not said: $(cat "$work/cat.err")"
        elif [ "$client_stopped_ms" -ge 100 ]; then
            not_judged "the machine held this check, and the client was stopped only $client_stopped_ms ms after the" \
                "simulator, past the line's quiet time"
        elif [ "$sim_ran_ms" -gt 15 ]; then
            not_judged "the simulator ran again $sim_ran_ms ms after it was let go, too close to the moment's end"
        elif [ "$(grep -c 'woke [0-9]* ms late in the middle of a frame it sends' "$work/sim.err")" -gt 1 ]; then
            not_judged "the machine stalled the simulator again after this check let it go"
            stalls_said | sed 's/^/  /'
        else
            fail "client held off: $(wc -c <"$work/cat.out") of 4000 bytes came: $(cat "$work/cat.err")"
        fi
        stop_sim
    }
}

# A DTU that is silent at first: the client waits, says so, and gets through.
check_silent() {
    start_sim --silent 6 && {
        printf 'late' | $emu "$cat" --linger 1 "$line" >"$work/cat.out" 2>"$work/cat.err"
        rc=$?
        [ "$rc" -eq 0 ] || fail "silent DTU: client exited $rc"
        [ "$(cat "$work/cat.out")" = "late" ] || fail "silent DTU: got '$(cat "$work/cat.out")'"
        grep -q '^zeldtu-cat: start-up 5 s: probe 4 of 12 sent, no answer yet$' "$work/cat.err" || fail "silent DTU: no progress shown: $(cat "$work/cat.err")"
        grep -q '^zeldtu-cat: started up in [0-9]* s$' "$work/cat.err" || fail "silent DTU: the end of the start-up not shown"
        stop_sim
    }
}

# Frames led by an id byte, through a line that splits and garbles the DTU's frames.
check_id_frames() {
    start_sim --split --noise && {
        printf 'xy' | $emu "$cat" --id 65 "$line" >"$work/cat.out" 2>"$work/cat.err"
        [ "$(cat "$work/cat.out")" = "Axy" ] || fail "id frames: got '$(cat "$work/cat.out")'"
        stop_sim
    }
}

# Numbers are decimal unless written 0x.
check_numbers() {
    start_sim && {
        timeout 30 $emu "$cat" --baud 010 --word2 0x10 "$line" </dev/null >/dev/null 2>&1
        grep -q 'config: baud 10, .* word2 16$' "$work/sim.err" || fail "numbers: $(grep config "$work/sim.err")"
        stop_sim
    }
}

# The far end vanishes in the middle of a transfer: said, and exit 1.
check_vanished() {
    # Mid-transfer (once the DTU has had data), and while the client waits
    # with nothing to send (once it has configured the DTU).
    for input in busy:data idle:config; do
        start_sim || return
        if [ "${input%:*}" = busy ]; then
            timeout 30 $emu "$cat" "$line" </dev/zero >/dev/null 2>"$work/cat.err" &
            client=$! holder=""
        else
            rm -f "$work/in" && mkfifo "$work/in"
            sleep 60 >"$work/in" &
            holder=$!
            timeout 30 $emu "$cat" "$line" <"$work/in" >/dev/null 2>"$work/cat.err" &
            client=$!
        fi
        wait_for_line "$work/sim.err" "^dtu: <- ${input#*:}" || fail "vanished DTU, ${input%:*} input: no ${input#*:} arrived"
        kill -KILL "$sim_pid"
        wait "$sim_pid" 2>/dev/null
        wait "$client"
        rc=$?
        [ -n "$holder" ] && kill "$holder"
        [ "$rc" -eq 1 ] && grep -q "^zeldtu-cat: $line: " "$work/cat.err" ||
            fail "vanished DTU, ${input%:*} input: exit $rc: $(cat "$work/cat.err")"
    done
}

# A broken standard output ends the client with a message.
check_broken_output() {
    start_sim && {
        ( timeout 30 $emu "$cat" "$line" </dev/zero 2>"$work/cat.err"; echo $? >"$work/rc" ) | head -c 1000 >/dev/null
        [ "$(cat "$work/rc")" = 1 ] && grep -q '^zeldtu-cat: standard output: ' "$work/cat.err" ||
            fail "broken output: exit $(cat "$work/rc"): $(cat "$work/cat.err")"
        stop_sim
    }
}

# The value of counter $1 in the status object $2.
counter() { printf '%s' "$2" | sed -n "s/.*\"$1\": \([0-9]*\).*/\1/p"; }

# The counters' status file, read by another process all through a 64 KiB
# round trip: every read finds one whole object, it is replaced while the
# transfer runs, and the last one, written at exit, counts the transfer: the
# start-up's six frames (57 bytes), the data in frames of 8 bytes' header
# each, all of it echoed back, and nothing wrong.
check_status() {
    start_sim || return
    status="$work/status.json"
    rm -f "$status"
    head -c 65536 /dev/zero | tr '\0' 'x' >"$work/in"
    $emu "$cat" --status "$status" "$line" <"$work/in" >"$work/cat.out" 2>"$work/cat.err" &
    client=$!
    wait_until [ -e "$status" ] || fail "status: no file written at the start"
    reads=0 seen="" distinct=0 torn=""
    while kill -0 "$client" 2>/dev/null; do
        s=$(cat "$status" 2>/dev/null) || { torn="no file"; break; }
        case "$s" in
            '{"frames_sent": '*', "serial_counts": false}') ;;
            *) torn=${s:-"(empty)"}; break ;;
        esac
        reads=$((reads + 1))
        [ "$s" = "$seen" ] || distinct=$((distinct + 1)) seen=$s
    done
    wait "$client"
    rc=$?
    [ -z "$torn" ] || fail "status: a read found no whole object after $reads: '$torn'"
    [ "$rc" -eq 0 ] || fail "status: client exited $rc: $(cat "$work/cat.err")"
    [ "$distinct" -ge 3 ] || fail "status: $distinct objects seen in $reads reads during a transfer of 3 s or more"
    s=$(cat "$status")
    frames=$(counter frames_sent "$s") bytes=$(counter bytes_sent "$s")
    [ "$bytes" = $((57 + 65536 + 8 * (frames - 6))) ] || fail "status: $frames frames of $bytes bytes sent: $s"
    [ "$(counter payload_bytes_received "$s")" = 65536 ] || fail "status: not all echoed back: $s"
    for c in frames_short bytes_skipped headers_bad_check headers_bad_command hangups; do
        [ "$(counter $c "$s")" = 0 ] || fail "status: $c on a clean line: $s"
    done
    [ ! -e "$status.tmp" ] || fail "status: the file it was written to is left behind"
    echo "status: $reads reads, $distinct objects seen during the transfer"
    stop_sim
}

# Bad options and devices.
check_options() {
    $emu "$cat" --bogus /dev/null >/dev/null 2>"$work/err"
    [ $? -eq 2 ] && grep -q '^usage: zeldtu-cat' "$work/err" || fail "client: a bad option must give usage and 2"
    $emu "$cat" --line 9X1 /dev/null >/dev/null 2>"$work/err"
    [ $? -eq 2 ] || fail "client: a bad --line must give 2"
    $emu "$cat" >/dev/null 2>"$work/err"
    [ $? -eq 2 ] || fail "client: no device must give 2"
    $emu "$sim" --empty many >/dev/null 2>"$work/err"
    [ $? -eq 2 ] && grep -q '^usage: zeldtu-sim' "$work/err" || fail "simulator: a bad option must give usage and 2"
    $emu "$cat" /nonexistent/ttyZ9 >/dev/null 2>"$work/err"
    [ $? -eq 1 ] && grep -q '^zeldtu-cat: /nonexistent/ttyZ9: No such file or directory$' "$work/err" ||
        fail "client: bad device: $(cat "$work/err")"
    $emu "$sim" /nonexistent/ttyZ9 >/dev/null 2>"$work/err"
    [ $? -eq 1 ] && grep -q '^zeldtu-sim: /nonexistent/ttyZ9: No such file or directory$' "$work/err" ||
        fail "simulator: bad device: $(cat "$work/err")"
    $emu "$cat" --status /nonexistent/status.json /dev/null >/dev/null 2>"$work/err"
    [ $? -eq 1 ] && grep -q '^zeldtu-cat: --status /nonexistent/status.json: No such file or directory$' "$work/err" ||
        fail "client: a status file that cannot be written: $(cat "$work/err")"
    $emu "$cat" --help | grep -q -- '--keepalive' || fail "client: --help"
    $emu "$sim" --help | grep -q -- '--silent' || fail "simulator: --help"
    $emu "$spy" --help | grep -q -- '--raw' || fail "spy: --help"
    $emu "$spy" /nonexistent/ttyZ9 >/dev/null 2>"$work/err"
    [ $? -eq 1 ] && grep -q '^zeldtu-spy: /nonexistent/ttyZ9: No such file or directory$' "$work/err" ||
        fail "spy: bad device: $(cat "$work/err")"
}

run_checks "$checks"
