#!/bin/sh
# SPDX-License-Identifier: MIT
# The simulator's own account of its line (what it gives up or skips) and
# how it sends: in pieces, long sends, a stop while its output is held; its
# line unplugged and plugged in again under its link.
# usage: tools_sim.sh SIM CAT SPY WORKDIR [EMULATOR ARGS...]
# ZELDTU_TOOLS_CHECK names the checks to run (default: all of them, as listed
# on the checks= line, which the build reads too).
set -u
checks="sim_account half_frame held_off split late_split long_send held_output unplug die_with_parent"
# Whole round trips, run once more after a failure beside a stall a tool said.
rerun_on_stall="split long_send"
. "$(dirname "$0")/tools_lib.sh"
tools_checks "$@"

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

# Whether the simulator's thread waits on the line for the rest of a frame:
# its poll with a timeout, as /proc shows it (x86-64; never elsewhere).
mid_frame_wait() { grep -qs '^7 0x[0-9a-f]* 0x3 0x[0-9a-f]\{1,2\} ' /proc/"$sim_pid"/task/*/syscall; }

# A client that died mid-frame does not hold up the next one's start-up (whose
# first frames may still join the half frame before the line goes quiet).
check_half_frame() {
    start_sim && {
        printf '\125\377\252\001\001\020\000\020abc' >"$line"
        # The next client's open empties the line of what the simulator has
        # not read yet: it starts once the simulator holds the half frame
        # (seen where /proc shows it, else after 50 ms).
        looks=0
        until mid_frame_wait || [ "$looks" -gt 50 ]; do looks=$((looks + 1)); sleep 0.001; done
        start=$(uptime_ms)
        printf 'x' | timeout 30 $emu "$cat" "$line" >"$work/cat.out" 2>"$work/cat.err"
        took=$(( ($(uptime_ms) - start) / 1000 ))
        [ "$(cat "$work/cat.out")" = "x" ] && [ "$took" -le 9 ] || fail "half frame held up the next client: ${took} s"
        grep -q '^dtu: FAULT cut short: half frame of [0-9]* bytes given up, line quiet [0-9]* ms$' "$work/sim.err" ||
            fail "half frame: not named on the simulator's log"
        stop_sim
    }
}

# A simulator kept from running while a frame comes in, past the frame's
# quiet time, gives the far end a moment once it runs again (said), as a far
# end kept as long would go on then: the rest of the frame written within it
# completes the frame.  The simulator is stopped once its thread waits on the
# line for the rest (seen in /proc, where its poll shows a timeout: x86-64);
# where that is not seen in time, or the rest is held back past the moment,
# this checks nothing, said.
check_held_off() {
    start_sim && {
        exec 3>"$line"
        began=$(uptime_ms)
        printf '\125\377\252\001\001\020\000\020abc' >&3
        looks=0 waiting=""
        until { mid_frame_wait && waiting=yes; } || [ "$looks" -gt 5000 ]; do looks=$((looks + 1)); done
        kill -STOP "$sim_pid"
        stopped_ms=$(($(uptime_ms) - began))
        sleep 0.3
        said='^dtu: the simulator woke [0-9]* ms late in the middle of a frame it reads: the machine kept it from running, and the line has 50 ms more$'
        sent=$(uptime_ms)
        kill -CONT "$sim_pid"
        # The rest once the simulator has run again and found the line quiet.
        looks=0
        until grep -q "$said" "$work/sim.err" || [ "$looks" -gt 5000 ]; do looks=$((looks + 1)); done
        printf 'defghijklmnop' >&3
        took_ms=$(($(uptime_ms) - sent))
        if [ "$stopped_ms" -ge 80 ] || [ -z "$waiting" ]; then
            not_judged "the simulator was not seen waiting for the frame's rest within 80 ms ($stopped_ms ms)"
        elif ! grep -q "$said" "$work/sim.err"; then
            fail "held off: not said: $(cat "$work/sim.err")"
        elif [ "$took_ms" -lt 30 ]; then
            wait_for_line "$work/sim.err" '^dtu: <- data 16 bytes' ||
                fail "held off: the frame's rest, $took_ms ms after the simulator ran again, did not complete it: $(grep FAULT "$work/sim.err")"
        else
            not_judged "the rest came $took_ms ms after the simulator ran again, too close to its moment's end"
        fi
        exec 3>&-
        stop_sim
    }
}

# A simulator that sends its frames in small pieces still takes 100 KB whole.
check_split() {
    start_sim --split && {
        head -c 100000 /dev/urandom | timeout 60 $emu "$cat" --linger 0 "$line" >/dev/null 2>"$work/cat.err"
        rc=$?
        wait_until [ "$(data_received)" -eq 100000 ]
        [ "$rc" -eq 0 ] || fail "split: client exited $rc: $(cat "$work/cat.err")"
        [ "$(data_received)" -eq 100000 ] || fail "split: the DTU got $(data_received) of 100000 bytes"
        stop_sim
    }
}

# A simulator kept from running in the middle of a split frame it sends says
# so, so that the frame the far end takes for cut short is told from a
# fault of the line's.  Its 20000 bytes take ten seconds or more in pieces,
# so that the stop falls in the frame however late this script runs; the
# simulator is stopped without waiting for the rest.
check_late_split() {
    start_sim --quiet --split --send "$(head -c 20000 /dev/zero | tr '\0' 'q')" && {
        cat "$line" >"$work/got" &
        reader=$!
        hex_bytes $config_frame >"$line"
        wait_until [ -s "$work/got" ] || fail "late split: nothing came"
        kill -STOP "$sim_pid"
        before=$(wc -c <"$work/got")
        sleep 0.3
        kill -CONT "$sim_pid"
        wait_for_line "$work/sim.err" '^dtu: the simulator woke [0-9]* ms late in the middle of a frame it sends: the machine kept it from running$' ||
            fail "late split: not said ($before bytes had come before the stop): $(cat "$work/sim.err")"
        stop_sim
        kill "$reader" 2>/dev/null
        wait "$reader" 2>/dev/null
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

# The simulator stops at once on SIGTERM while its output is held back.
check_held_output() {
    head -c 32768 /dev/urandom >"$work/random.bin"
    start_sim && {
        $emu "$cat" "$line" <"$work/random.bin" >/dev/null 2>&1 &
        client=$!
        wait_for_line "$work/sim.err" '^dtu: -> data '
        kill -STOP "$client"
        # What the client wrote before it stopped is echoed until the
        # simulator's output backs up: no event says when it has.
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

# The line unplugged: the application's terminal hangs up and the link is
# gone; plugged in again, the link names the new terminal, whose path is the
# next line of output; an unplug due while unplugged is passed over; the
# link goes when the simulator stops; a file in the link's place is refused.
check_unplug() {
    link=$work/dtu
    start_sim --quiet --link "$link" --unplug 2,1 && {
        [ "$(readlink "$link")" = "$line" ] || fail "unplug: the link names $(readlink "$link"), not $line"
        cat "$link" >/dev/null 2>&1 &
        reader=$!
        wait_until sh -c "ls -l /proc/$reader/fd | grep -q '$line\$'" || fail "unplug: the reader did not open the link"
        kill -USR1 "$sim_pid"
        wait_for_line "$work/sim.err" "^dtu: unplugged at [0-9.]* s: $line closed and the link $link removed; until plugged in again (SIGUSR2)\$" ||
            fail "unplug: not said: $(cat "$work/sim.err")"
        [ -e "$link" ] || [ -L "$link" ] && fail "unplug: the link is still there"
        wait_until eval '! kill -0 "$reader" 2>/dev/null' || fail "unplug: the application's terminal did not hang up"
        kill "$reader" 2>/dev/null
        wait "$reader"
        sleep 2
        kill -USR2 "$sim_pid"
        wait_for_line "$work/sim.err" '^dtu: plugged in again at ' || fail "unplug: not plugged in again on SIGUSR2"
        wait_until [ "$(sed -n 2p "$work/sim.out")" != "" ]
        [ "$(readlink "$link")" = "$(sed -n 2p "$work/sim.out")" ] ||
            fail "unplug: the link names $(readlink "$link"), the new terminal is $(sed -n 2p "$work/sim.out")"
        grep -q '^dtu: the unplug at 2 s passed over: the line was unplugged then$' "$work/sim.err" ||
            fail "unplug: the unplug due while unplugged not said: $(cat "$work/sim.err")"
        stop_sim
        [ -e "$link" ] || [ -L "$link" ] && fail "unplug: the link outlived the simulator"
    }
    : >"$link"
    $emu "$sim" --link "$link" >/dev/null 2>"$work/err"
    [ $? -eq 1 ] && grep -q "^zeldtu-sim: $link: there is a file there that is not a symbolic link\$" "$work/err" ||
        fail "unplug: a file at the link's path: $(cat "$work/err")"
}

# A simulator and a tap started with --die-with-parent stop as on SIGTERM
# (their links removed) when the shell that started them is killed with
# SIGKILL, which it cannot catch.
check_die_with_parent() {
    rm -f "$work/sim.pid" "$work/spy.pid"
    emu=$emu sh -c '
        $emu "$1" --die-with-parent --quiet --link "$3/dtu" >"$3/sim.out" 2>"$3/sim.err" &
        echo $! >"$3/sim.pid"
        for _ in $(seq 1 200); do [ -e "$3/dtu" ] && break; sleep 0.05; done
        $emu "$2" --die-with-parent --link "$3/tap" "$3/dtu" >"$3/spy.out" 2>"$3/spy.err" &
        echo $! >"$3/spy.pid"
        wait' sh "$sim" "$spy" "$work" &
    parent=$!
    wait_until [ -s "$work/spy.out" ] || fail "die with parent: the tap printed no path: $(cat "$work/spy.err" "$work/sim.err")"
    kill -KILL "$parent"
    wait "$parent" 2>/dev/null
    for tool in sim spy; do
        p=$(cat "$work/$tool.pid" 2>/dev/null)
        [ -n "$p" ] || continue
        # A zombie its new parent has not reaped yet has ended all the same.
        wait_until eval '! kill -0 "$p" 2>/dev/null || grep -q "^[0-9]* (.*) Z" /proc/$p/stat 2>/dev/null' || {
            fail "die with parent: the $tool outlived its parent"
            kill -KILL "$p" 2>/dev/null
        }
    done
    for l in dtu tap; do [ -L "$work/$l" ] && fail "die with parent: the link $l outlived its tool (not stopped as on SIGTERM)"; done
}

run_checks "$checks"
