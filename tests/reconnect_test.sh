#!/bin/sh
# The client and the recovery loop against a line that goes away and comes
# back, and the client stopped in the middle of its frames.
# usage: reconnect_test.sh CASE SIM CAT WORKDIR PROGRAM [EMULATOR ARGS...]
# CASE: stall, stall_reconnect, gone, gone_reconnect, startup_gone, or
# recovery, which runs PROGRAM (a recovery program of the documentation;
# "-" for none).
#
# The line: a symbolic link, $work/dtu, that this script points at the
# terminal of one simulator after another.  Unplugging kills the simulator
# (its terminal goes) and removes the link, as udev removes the by-id name
# of an unplugged adapter: a terminal's number is soon another's, in a suite
# that runs side by side.  Plugging in starts a new simulator and points the
# link at its terminal.
# plug and unplug are the only places that know this: the simulator's own
# --link and --unplug can take their place.
set -u
case=$1 sim=$2 cat=$3 work=$4 program=$5
shift 5
emu="$*"
rm -rf "$work" && mkdir -p "$work" || exit 1
link=$work/dtu
sim_pid="" client_pid="" plugs=0
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null; wait 2>/dev/null' EXIT

fail() {
    echo "FAIL: $case: $*"
    for f in "$work"/*.err; do
        [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }
    done
    exit 1
}

# Waits up to $3 tenths of a second (default 100) for file $1 to hold a line
# matching $2.
await() {
    for _ in $(seq 1 "${3:-100}"); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# A new DTU behind the link, just powered up.
plug() {
    plugs=$((plugs + 1))
    # shellcheck disable=SC2086
    $emu $sim "$@" >"$work/sim$plugs.out" 2>"$work/sim$plugs.err" &
    sim_pid=$!
    await "$work/sim$plugs.out" . || fail "simulator $plugs gave no terminal"
    ln -sfn "$(head -n 1 "$work/sim$plugs.out")" "$link"
}

# The DTU and its line go away.  The link goes first: a client looking for
# its device must never find the link pointing at a terminal number that
# another test's terminal may take next.
unplug() {
    rm -f "$link"
    kill -KILL "$sim_pid"
    wait "$sim_pid" 2>/dev/null
    sim_pid=""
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
    await "$work/sim1.err" '<- data' || fail "the client sent nothing"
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

split_said='a frame was split on the line by a stall of [0-9]* ms; the DTU will have dropped it'

case $case in
stall)
    # Without --reconnect the first split ends the client.
    head -c 131072 /dev/urandom >"$work/in"
    plug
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
    plug
    client --reconnect
    stop_the_client
    client_ends
    [ "$rc" -eq 0 ] || fail "exit $rc"
    cmp -s "$work/in" "$work/out" || fail "the echo differs from the input ($(wc -c <"$work/out") bytes back)"
    splits=$(grep -c -- "$split_said; sending it again\$" "$work/cat.err")
    given_up=$(grep -c 'cut short: half frame of [0-9]* bytes given up' "$work/sim1.err")
    [ "$splits" -eq "$given_up" ] || fail "$splits splits said, $given_up half frames given up"
    echo "stall_reconnect: $splits of 5 stops split a frame"
    ;;
gone | gone_reconnect)
    # The line goes away 2 s into the transfer (of about 6 s) and comes back
    # 2 s later.
    head -c 131072 /dev/urandom >"$work/in"
    plug
    [ "$case" = gone ] && client || client --reconnect
    await "$work/sim1.err" '<- data' || fail "the client sent nothing"
    sleep 2
    unplug
    sleep 2
    plug
    client_ends
    said=$(sed -n 's/.*the line has gone away: \([0-9]*\) bytes of input went out whole.*/\1/p' "$work/cat.err")
    [ -n "$said" ] || fail "the gone line was not said"
    if [ "$case" = gone ]; then
        [ "$rc" -eq 1 ] || fail "exit $rc, not 1"
    else
        [ "$rc" -eq 0 ] || fail "exit $rc"
        grep -q 'the rest follows after the reconnect$' "$work/cat.err" || fail "the reconnect not announced"
        grep -q 'back after [0-9]* s, starting up again$' "$work/cat.err" || fail "the return not said"
        # What the first DTU echoed, then everything from where the client
        # said the line went, echoed by the second.
        total=$(wc -c <"$work/out")
        rest=$((131072 - said))
        head_n=$((total - rest))
        [ "$head_n" -ge 0 ] && [ "$head_n" -le "$said" ] || fail "$total bytes back, $said said to have gone out"
        part "$work/out" "$head_n" "$rest" >"$work/out.rest"
        part "$work/in" "$said" "$rest" >"$work/in.rest"
        cmp -s "$work/out.rest" "$work/in.rest" || fail "the echo after the reconnect is not the input from byte $said on"
        part "$work/out" 0 "$head_n" >"$work/out.head"
        part "$work/in" 0 "$head_n" >"$work/in.head"
        cmp -s "$work/out.head" "$work/in.head" || fail "the echo before the line went is not the input's start"
        echo "gone_reconnect: $said bytes before the line went ($head_n echoed), $rest after"
    fi
    ;;
startup_gone)
    # A line that goes away during the start-up ends it at once.
    : >"$work/in"
    plug --quiet --silent 100
    client
    sleep 3
    unplug
    start=$(date +%s)
    client_ends
    [ "$rc" -eq 1 ] || fail "exit $rc, not 1"
    [ $(($(date +%s) - start)) -le 2 ] || fail "the client took over a second to end"
    grep -q 'the line went away during the start-up$' "$work/cat.err" || fail "not said"
    ;;
recovery)
    # The recovery program of the documentation: it receives, loses the
    # line, waits for it and receives again from the new DTU.
    plug --quiet --send first
    # shellcheck disable=SC2086
    $emu "$program" "$link" >"$work/program.out" 2>"$work/program.err" &
    client_pid=$!
    await "$work/program.out" first 150 || fail "the program received nothing: $(cat "$work/program.out")"
    unplug
    sleep 1
    plug --quiet --send second
    await "$work/program.out" second 150 || fail "nothing received after the line came back: $(cat "$work/program.out")"
    kill "$client_pid"
    wait "$client_pid" 2>/dev/null
    client_pid=""
    ;;
*)
    fail "no such case"
    ;;
esac
echo "$case: passed"
