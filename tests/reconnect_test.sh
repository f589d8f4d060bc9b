#!/bin/sh
# SPDX-License-Identifier: MIT
# The client and the recovery loop against a line that goes away and comes
# back, and the client stopped in the middle of its frames.
# usage: reconnect_test.sh CASE SIM CAT WORKDIR PROGRAM [EMULATOR ARGS...]
# CASE: stall, stall_reconnect, gone, gone_reconnect, startup_gone, or
# recovery, which runs PROGRAM (a recovery program of the documentation;
# "-" for none).
#
# The line: the simulator's link, $work/dtu, which names whichever of its
# terminals is plugged in, as udev's by-id names do; the client and the
# program open the link, never a terminal's own path, whose number is soon
# another's in a suite that runs side by side.  The simulator unplugs on
# SIGUSR1 (the link goes, then the terminal) and plugs in a new terminal
# with a DTU just powered up on SIGUSR2, or on its own --unplug times.
set -u
case=$1 program=$5
. "$(dirname "$0")/tools_lib.sh"
tools_checks "$2" "$3" - "$4"
shift 5
emu="$*"
checks=$case fail_ends=1
link=$work/dtu
client_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null; wait 2>/dev/null' EXIT

# The simulator, its options the arguments, behind the link.
start_linked_sim() { start_sim --link "$link" "$@" || fail "the simulator gave no terminal"; }

# The line goes away, and comes back with a new DTU.
unplug() { signal_and_await USR1 '^dtu: unplugged at '; }
replug() { signal_and_await USR2 '^dtu: plugged in again at '; }
# Sends the simulator signal $1 and waits for one more line of its log to
# match $2.
signal_and_await() {
    n=$(grep -c -- "$2" "$work/sim.err")
    kill "-$1" "$sim_pid"
    for _ in $(seq 1 100); do
        [ "$(grep -c -- "$2" "$work/sim.err")" -gt "$n" ] && return 0
        sleep 0.1
    done
    fail "the simulator did not answer SIG$1"
}

# The client, in the background, on the link.
client() {
    # shellcheck disable=SC2086
    $emu "$cat" "$@" "$link" <"$work/in" >"$work/out" 2>"$work/cat.err" &
    client_pid=$!
}

# Waits for the client to end; its status in $rc.
client_ends() {
    for _ in $(seq 1 1200); do
        kill -0 "$client_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$client_pid" 2>/dev/null && fail "the client did not end"
    wait "$client_pid"
    rc=$?
    client_pid=""
}

# Stops the client five times for 300 ms, half a second apart, while it sends.
stop_the_client() {
    wait_for_line "$work/sim.err" '<- data' || fail "the client sent nothing"
    for _ in 1 2 3 4 5; do
        kill -0 "$client_pid" 2>/dev/null || return 0
        kill -STOP "$client_pid"
        sleep 0.3
        kill -CONT "$client_pid"
        sleep 0.5
    done
}

# The bytes of file $1 from offset $2 (from 0) on, for $3 bytes.
part() { dd if="$1" bs=1 skip="$2" count="$3" 2>/dev/null; }

# The sessions of the client, a line each: the offset of the input it began
# at and the bytes of data it received (from --trace).  A session after a gone
# line begins where the client said the input had gone out whole.
sessions() {
    sed -n -e 's/^cat: <- data \([0-9]*\) bytes.*/R \1/p' \
        -e 's/.*the line has gone away: \([0-9]*\) bytes of input went out whole.*/S \1/p' "$work/cat.err" |
        awk '$1 == "R" { got += $2 } $1 == "S" { print from + 0, got + 0; from = $2; got = 0 } END { print from + 0, got + 0 }'
}

# What came back in each session is the input from where the session began:
# a DTU unplugged takes the echo it still held, never a byte out of order.
# Every byte sent after the last gone line comes back.
check_echo() {
    total=$(wc -c <"$work/in")
    pos=0 last=0 last_got=0
    sessions >"$work/sessions"
    while read -r from got; do
        part "$work/out" "$pos" "$got" >"$work/out.part"
        part "$work/in" "$from" "$got" >"$work/in.part"
        cmp -s "$work/out.part" "$work/in.part" ||
            fail "the echo of the session from input byte $from ($got bytes, at output byte $pos) is not the input there"
        pos=$((pos + got)) last=$from last_got=$got
    done <"$work/sessions"
    [ "$pos" -eq "$(wc -c <"$work/out")" ] || fail "$(wc -c <"$work/out") bytes back, the sessions account for $pos"
    [ $((last + last_got)) -eq "$total" ] || fail "the last session began at byte $last and got $last_got bytes back, of $total"
    echo "$case: sessions (input offset, bytes back): $(tr '\n' ';' <"$work/sessions")"
}

# What the DTU received is what the client said went out whole (the
# simulator stopped first, so that its events are all written).
check_dtu_received() {
    kill -INT "$sim_pid"
    wait "$sim_pid"
    sim_pid=""
    said=$(dtu_got_what_went_out "$work/events" "$work/in" "$work/cat.err" 2>&1) || fail "$said"
    echo "$case: $said"
}

split_said='a frame was split on the line by a stall of [0-9]* ms; the DTU will have dropped it'

case $case in
stall)
    # Without --reconnect the first split ends the client.
    head -c 131072 /dev/urandom >"$work/in"
    start_linked_sim
    client
    stop_the_client
    client_ends
    [ "$rc" -eq 1 ] || fail "exit $rc, not 1"
    grep -q -- "$split_said\$" "$work/cat.err" || fail "the split was not said"
    grep -q 'a send was cut short: [0-9]* bytes of input went out in whole frames, the rest did not$' \
        "$work/cat.err" || fail "what went out whole was not said"
    ;;
stall_reconnect)
    # With --reconnect each split frame is sent again: every byte comes back
    # once, in order.
    head -c 131072 /dev/urandom >"$work/in"
    start_linked_sim --events "$work/events"
    client --reconnect
    stop_the_client
    client_ends
    [ "$rc" -eq 0 ] || fail "exit $rc"
    cmp -s "$work/in" "$work/out" || fail "the echo differs from the input ($(wc -c <"$work/out") bytes back)"
    splits=$(grep -c -- "$split_said; sending it again\$" "$work/cat.err")
    given_up=$(grep -c 'cut short: half frame of [0-9]* bytes given up' "$work/sim.err")
    [ "$splits" -eq "$given_up" ] || fail "$splits splits said, $given_up half frames given up"
    echo "stall_reconnect: $splits of 5 stops split a frame"
    check_dtu_received
    ;;
gone)
    # Without --reconnect a line that goes away ends the client with 1, said,
    # in the start-up or after it.
    head -c 65536 /dev/urandom >"$work/in"
    start_linked_sim --unplug 3,2
    client
    client_ends
    [ "$rc" -eq 1 ] || fail "exit $rc, not 1"
    grep -q -e 'the line has gone away: [0-9]* bytes of input went out whole$' \
        -e 'the line went away during the start-up$' "$work/cat.err" || fail "the gone line was not said"
    ;;
gone_reconnect)
    # The line goes away 3 s after the simulator started (in the client's
    # start-up, as a rule) and 10 s after (in the transfer, as a rule), for
    # 2 s each time.  The checks hold wherever the unplugs fall.
    head -c 65536 /dev/urandom >"$work/in"
    start_linked_sim --events "$work/events" --unplug 3,2 --unplug 10,2
    client --reconnect --trace
    client_ends
    [ "$rc" -eq 0 ] || fail "exit $rc"
    [ "$(grep -c '^dtu: unplugged at ' "$work/sim.err")" -eq 2 ] || fail "the simulator did not unplug twice"
    [ "$(grep -c '^dtu: plugged in again at ' "$work/sim.err")" -eq 2 ] || fail "the simulator did not plug in twice"
    went=$(grep -c -e 'the line has gone away: [0-9]* bytes of input went out whole; the rest follows after the reconnect$' \
        -e 'the line went away during the start-up$' "$work/cat.err")
    back=$(grep -c 'back after [0-9]* s, starting up again$' "$work/cat.err")
    [ "$went" -eq 2 ] && [ "$back" -eq 2 ] || fail "the client said the line went $went times and came back $back times"
    check_echo
    check_dtu_received
    ;;
startup_gone)
    # A line that goes away during the start-up ends it at once.
    : >"$work/in"
    start_linked_sim --quiet --silent 100
    client
    sleep 3
    unplug
    start=$(uptime_ms)
    client_ends
    [ "$rc" -eq 1 ] || fail "exit $rc, not 1"
    [ $(( ($(uptime_ms) - start) / 1000 )) -le 2 ] || fail "the client took over a second to end"
    grep -q 'the line went away during the start-up$' "$work/cat.err" || fail "not said"
    ;;
recovery)
    # The recovery program of the documentation: it receives, loses the
    # line, waits for it and receives again from the new DTU, which sends
    # its text once configured as the first did.
    start_linked_sim --quiet --send first
    # shellcheck disable=SC2086
    $emu "$program" "$link" >"$work/program.out" 2>"$work/program.err" &
    client_pid=$!
    patience=300 wait_for_line "$work/program.out" first || fail "the program received nothing: $(cat "$work/program.out")"
    unplug
    sleep 1
    replug
    patience=300 wait_for_line "$work/program.out" 'first.*first' || fail "nothing received after the line came back: $(cat "$work/program.out")"
    kill "$client_pid"
    wait "$client_pid" 2>/dev/null
    client_pid=""
    ;;
*)
    fail "no such case"
    ;;
esac
finish "$case"
