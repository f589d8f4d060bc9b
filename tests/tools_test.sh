#!/bin/sh
# The simulator and the client end to end.
# usage: tools_test.sh SIM CAT SPY WORKDIR [EMULATOR ARGS...]
# ZELDTU_TOOLS_CHECK names the checks to run (default: all of them).
set -u
sim=$1 cat=$2 spy=$3 work=$4
shift 4
emu="$*"  # word-split on use: empty, or the emulator and its arguments

rm -rf "$work" && mkdir -p "$work" || exit 1
failures=0
# A failed check shows what the simulator gave up or skipped: a frame lost
# on the way is then explained.
fail() {
    echo "FAIL: $*"
    if [ -f "$work/sim.err" ]; then
        if grep -q '^dtu: FAULT ' "$work/sim.err"; then
            echo "  the simulator's account:"
            grep '^dtu: FAULT ' "$work/sim.err" | head -n 20 | sed 's/^/    /'
        else
            echo "  the simulator gave up and skipped nothing"
        fi
    fi
    failures=$((failures + 1))
}

# Waits up to 10 s for file $1 to have a first line; prints it.
first_line() {
    for _ in $(seq 1 200); do
        [ -s "$1" ] && break
        sleep 0.05
    done
    head -n 1 "$1"
}

# Waits up to 10 s for a line of file $1 to match $2.
wait_for_line() {
    for _ in $(seq 1 200); do
        grep -q "$2" "$1" && return 0
        sleep 0.05
    done
    return 1
}

# Starts a tool that prints a path as its first line, in the background:
# $1 names its output files in $work, the rest is the command.  Sets $pid,
# and $path to the path.
start_tool() {
    name=$1
    shift
    : >"$work/$name.out"
    $emu "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!
    path=$(first_line "$work/$name.out")
    [ -n "$path" ] || { fail "$name printed no path"; cat "$work/$name.err"; return 1; }
}
# Stops the tool $2 with signal $3; it must exit 0.
stop_tool() {
    kill "-$3" "$2"
    wait "$2"
    rc=$?
    [ "$rc" -eq 0 ] || fail "$1 exited $rc after SIG$3"
}

# The simulator: $line is its terminal.
sim_pid=""
start_sim() {
    start_tool sim "$sim" "$@"
    rc=$?
    sim_pid=$pid line=$path
    return $rc
}
stop_sim() { stop_tool simulator "$sim_pid" INT; }

# The tap between the application and the simulator: $tap is the terminal
# the application opens.
spy_pid=""
start_spy() {
    start_tool spy "$spy" "$@" "$line"
    rc=$?
    spy_pid=$pid tap=$path
    return $rc
}
stop_spy() { stop_tool spy "$spy_pid" TERM; }

# The sum of the data payloads the simulator logged as received.
data_received() { sed -n 's/^dtu: <- data \([0-9]*\) bytes.*/\1/p' "$work/sim.err" | awk '{ n += $1 } END { print n + 0 }'; }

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
        order=$(sed -n 's/^ *[0-9.]* \(app>dtu\|dtu>app\) \(restart\|probe answer\|probe\|config\|data\).*/\1 \2/p' "$work/spy.err" | uniq | head -n 7 | tr '\n' ,)
        [ "$order" = "app>dtu restart,app>dtu probe,dtu>app probe answer,app>dtu probe,dtu>app probe answer,app>dtu config,app>dtu data," ] ||
            fail "tap timeline out of order: $order"
        grep -q 'app>dtu config: baud 115200, data bits 8, parity none, stop bits 1, flag 0, word1 7, word2 0' "$work/spy.err" ||
            fail "tap: configuration not decoded"
        # The tap cannot tell a read of its own made late on a busy machine from
        # an application writing in bursts; every other fault is a real one here.
        grep FAULT "$work/spy.err" | grep -v 'faster than the wire' >"$work/faults"
        [ -s "$work/faults" ] && fail "tap: faults on a clean line: $(head -n 3 "$work/faults")"
        # Input is read 4096 bytes at a time and sent in frames of 250: 8 x 17.
        grep -q '^  app>dtu: 142 frames (data 136, config 1, keep-alive 2, probe 2, restart 1), 33913 bytes$' "$work/spy.err" ||
            fail "tap: summary: $(grep '^  app>dtu' "$work/spy.err")"
        grep -q '^  dtu>app: 138 frames (data 136, probe 2), 33874 bytes$' "$work/spy.err" ||
            fail "tap: summary: $(grep '^  dtu>app' "$work/spy.err")"
        stop_sim
    }
}

# Faults the simulator injects are named on the timeline and counted.
check_tap_faults() {
    start_sim --noise --split --empty 3 && start_spy && {
        printf 'abc' | timeout 60 $emu "$cat" "$tap" >"$work/cat.out" 2>"$work/cat.err"
        [ "$(cat "$work/cat.out")" = "abc" ] || fail "faulty line: got '$(cat "$work/cat.out")'"
        stop_spy
        grep -q 'dtu>app FAULT stray bytes: ' "$work/spy.err" || fail "tap: noise not named"
        grep -q 'dtu>app FAULT empty data frames: a run of 3$' "$work/spy.err" || fail "tap: empty frames not named"
        grep -q 'dtu>app data 3 bytes: 61 62 63 "abc"' "$work/spy.err" || fail "tap: split frame not decoded whole"
        grep -q '^  faults: .*empty data frames 1.*stray bytes [0-9]' "$work/spy.err" || fail "tap: summary: $(grep faults: "$work/spy.err")"
        stop_sim
    }
}

# A header cut short, and an application that writes faster than the wire.
check_tap_cut_short() {
    start_sim && start_spy && {
        timeout 10 $emu "$cat" --keepalive 0 --linger 0 "$tap" </dev/null >/dev/null 2>&1
        printf '\125\377\252\001\001\020\000\020abc' >"$tap"
        sleep 0.5
        head -c 2000 /dev/zero >"$tap"
        sleep 0.5
        stop_spy
        grep -q 'app>dtu FAULT cut short: header 8 bytes: 55 FF AA 01 01 10 00 10, 3 of 16 payload bytes' "$work/spy.err" ||
            fail "tap: cut-short frame not named: $(grep FAULT "$work/spy.err")"
        grep -q 'app>dtu FAULT faster than the wire' "$work/spy.err" || fail "tap: fast writer not named"
        stop_sim
    }
}

# The simulator's account, printed with --quiet too: a frame written in two
# parts with a pause longer than the quiet time between them is given up
# (its size, how long the line was quiet), and bytes outside frames are
# skipped.  A keep-alive after each write ends the stray bytes before it, so
# that each write's account is on the log before the next write.
check_sim_account() {
    start_sim --quiet && {
        printf '\022\064\125\377\252\004\001\000\000\000\125\377\252\001\001\020\000\020abc' >"$line"
        wait_for_line "$work/sim.err" '^dtu: FAULT stray bytes: 2 bytes skipped: 12 34$' ||
            fail "simulator's account: stray bytes not named: $(cat "$work/sim.err")"
        sleep 0.3
        printf 'defghijklmnop\125\377\252\004\001\000\000\000' >"$line"
        wait_for_line "$work/sim.err" '^dtu: FAULT stray bytes: 13 bytes skipped: 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70$' ||
            fail "simulator's account: the rest of the frame not named as stray bytes: $(cat "$work/sim.err")"
        quiet=$(sed -n 's/^dtu: FAULT cut short: half frame of 11 bytes given up, line quiet \([0-9]*\) ms$/\1/p' "$work/sim.err")
        [ -n "$quiet" ] && [ "$quiet" -ge 300 ] ||
            fail "simulator's account: the half frame not named as given up after 300 ms: $(cat "$work/sim.err")"
        grep -q '^dtu: [<-]' "$work/sim.err" && fail "simulator's account: frames printed with --quiet"
        stop_sim
    }
}

# A client that died mid-frame does not hold up the next one's start-up (whose
# first frames may still join the half frame before the line goes quiet).
check_half_frame() {
    start_sim && {
        printf '\125\377\252\001\001\020\000\020abc' >"$line"
        start=$(date +%s)
        printf 'x' | timeout 30 $emu "$cat" "$line" >"$work/cat.out" 2>"$work/cat.err"
        took=$(( $(date +%s) - start ))
        [ "$(cat "$work/cat.out")" = "x" ] && [ "$took" -le 9 ] || fail "half frame held up the next client: ${took} s"
        grep -q '^dtu: FAULT cut short: half frame of [0-9]* bytes given up, line quiet [0-9]* ms$' "$work/sim.err" ||
            fail "half frame: not named on the simulator's log"
        stop_sim
    }
}

# A simulator that sends its frames in small pieces still takes 100 KB whole.
check_split() {
    start_sim --split && {
        head -c 100000 /dev/urandom | timeout 60 $emu "$cat" --linger 0 "$line" >/dev/null 2>"$work/cat.err"
        rc=$?
        sleep 0.5
        [ "$rc" -eq 0 ] || fail "split: client exited $rc: $(cat "$work/cat.err")"
        [ "$(data_received)" -eq 100000 ] || fail "split: the DTU got $(data_received) of 100000 bytes"
        stop_sim
    }
}

# More than one frame's worth from the simulator arrives whole.
check_long_send() {
    start_sim --send "$(head -c 70000 /dev/zero | tr '\0' 'q')" && {
        timeout 30 $emu "$cat" "$line" </dev/null >"$work/cat.out" 2>"$work/cat.err"
        [ "$(wc -c <"$work/cat.out")" -eq 70000 ] || fail "--send 70000: $(wc -c <"$work/cat.out") bytes arrived"
        grep -q '^dtu: -> data 20472 bytes' "$work/sim.err" || fail "--send: not in frames of 20472"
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

# The far end vanishes in the middle of a transfer: said, and exit 1.
check_vanished() {
    # Mid-transfer, and while the client waits with nothing to send.
    for input in busy idle; do
        start_sim || return
        ( sleep 6; kill -KILL "$sim_pid" ) &
        killer=$!
        if [ "$input" = busy ]; then
            timeout 30 $emu "$cat" "$line" </dev/zero >/dev/null 2>"$work/cat.err"
            rc=$?
        else
            rm -f "$work/in" && mkfifo "$work/in"
            sleep 60 >"$work/in" &
            holder=$!
            timeout 30 $emu "$cat" "$line" <"$work/in" >/dev/null 2>"$work/cat.err"
            rc=$?
            kill "$holder"
        fi
        wait "$killer"
        wait "$sim_pid" 2>/dev/null
        [ "$rc" -eq 1 ] && grep -q "^zeldtu-cat: $line: " "$work/cat.err" ||
            fail "vanished DTU, $input input: exit $rc: $(cat "$work/cat.err")"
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

# The simulator stops at once on SIGTERM while its output is held back.
check_held_output() {
    head -c 32768 /dev/urandom >"$work/random.bin"
    start_sim && {
        $emu "$cat" "$line" <"$work/random.bin" >/dev/null 2>&1 &
        client=$!
        sleep 5
        kill -STOP "$client"
        sleep 1
        ( sleep 3; kill -KILL "$sim_pid" 2>/dev/null ) &
        guard=$!
        kill -TERM "$sim_pid"
        wait "$sim_pid"
        rc=$?
        kill "$guard" 2>/dev/null
        wait "$guard" 2>/dev/null
        kill -KILL "$client" 2>/dev/null
        wait "$client" 2>/dev/null
        [ "$rc" -eq 0 ] || fail "simulator with its output held back: exit $rc on SIGTERM"
    }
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
    $emu "$cat" --help | grep -q -- '--keepalive' || fail "client: --help"
    $emu "$sim" --help | grep -q -- '--silent' || fail "simulator: --help"
    $emu "$spy" --help | grep -q -- '--raw' || fail "spy: --help"
    $emu "$spy" /nonexistent/ttyZ9 >/dev/null 2>"$work/err"
    [ $? -eq 1 ] && grep -q '^zeldtu-spy: /nonexistent/ttyZ9: No such file or directory$' "$work/err" ||
        fail "spy: bad device: $(cat "$work/err")"
}

# One check, or all of them in turn.
checks="${ZELDTU_TOOLS_CHECK:-round_trip silent id_frames tap_round_trip tap_faults tap_cut_short sim_account half_frame split long_send numbers closed_descriptors vanished broken_output held_output options}"
for c in $checks; do
    rm -f "$work/sim.err"
    "check_$c"
done

[ "$failures" -eq 0 ] && echo "tools ($checks): all checks passed"
exit "$failures"
