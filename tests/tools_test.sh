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

# Waits up to 10 s for the command to succeed, looking every 50 ms.
wait_until() {
    for _ in $(seq 1 200); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# Waits up to 10 s for file $1 to have a first line; prints it.
first_line() {
    wait_until [ -s "$1" ]
    head -n 1 "$1"
}

# Waits up to 10 s for a line of file $1 to match $2.
wait_for_line() { wait_until grep -q "$2" "$1"; }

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

# Writes bytes given in octal, one argument a byte, in one write.
octal() { printf "$(printf '\\%s' "$@")"; }
# A configuration frame, for 115200 baud.
config_frame='125 377 252 003 001 011 000 011 001 302 000 003 000 000 000 000 001'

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

# An application that does not read fills the tap's queue, and the tap
# stops reading the DTU: the frame it is half way through is not cut short
# while the rest waits at the port, and all of it arrives once read.  The
# DTU sends two configurations' worth of --send (240 KB in frames of 20472
# bytes and one of 17640 each time), more than the application's terminal
# and the tap's queue hold together.
check_tap_held_reader() {
    start_sim --quiet --send "$(head -c 120000 /dev/zero | tr '\0' 'q')" && start_spy --raw && {
        octal $config_frame $config_frame >"$tap"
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

# Captures ------------------------------------------------------------------
# These need libpcap in the tools (ctest defines them only there) and tshark
# on the machine: without it they are skipped (status 77), said.
# ZELDTU_DISSECTOR is the dissector's path.
need_tshark() {
    command -v tshark >/dev/null 2>&1 && return 0
    echo "skipped: the capture checks read captures with tshark, which is not installed"
    exit 77
}

# tshark with the dissector.
tshark_z() { tshark -X "lua_script:${ZELDTU_DISSECTOR:-}" "$@" 2>/dev/null; }

# The records of capture $1 that went way $2 (bit 0 of the direction byte,
# 0 or 1), each in hex as tshark itself reads it: no dissector, the
# record's bytes after the direction byte.
records_of() {
    tshark -r "$1" -T fields -e data.data 2>/dev/null |
        awk -v way="$2" '(index("0123456789abcdef", substr($0, 2, 1)) - 1) % 2 == way { print substr($0, 3) }'
}
hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# How many bytes the records of capture $1 that went way $2 hold, and how
# many the spy's summary says it relayed way $1 (app>dtu, dtu>app).
recorded_bytes() { echo $(( $(records_of "$1" "$2" | tr -d '\n' | wc -c) / 2 )); }
relayed_bytes() { sed -n "s/^  $1: .*, \([0-9]*\) bytes$/\1/p" "$work/spy.err"; }

# What the spy's timeline says of each record, a line a record, as the
# dissector's Info column says it: the headers the tap rejected are told
# before the stray bytes they are in, and join them.
timeline_records() {
    awk '$2 == "app>dtu" || $2 == "dtu>app" {
        what = substr($0, index($0, $2) + 8)
        if (what ~ /^(raw |the line is gone|cannot relay)/) next
        if (what ~ /^FAULT (probe unanswered|faster than the wire|empty data frames):/) next
        if (what ~ /^FAULT (bad check byte|rejected command):/) { held[$2] = held[$2] what "; "; next }
        print $2 " " held[$2] what
        held[$2] = ""
    }' "$1"
}

# The spy's summary line for way $1 (app>dtu, dtu>app) without its byte
# count, and as the dissector counts the capture $2.
summary_frames() { sed -n "s/^  $1: \(.*\), [0-9]* bytes$/\1/p" "$work/spy.err"; }
dissector_frames() {
    tshark_z -r "$2" -Y "zeldtu.dir == $3 && !zeldtu.fault" -T fields -e zeldtu.cmd | awk '
        BEGIN { name["0x01"] = "data"; name["0x03"] = "config"; name["0x04"] = "keep-alive"; name["0x05"] = "probe"; name["0x07"] = "restart" }
        { n[$1]++; total++ }
        END {
            by = ""
            for (c = 0; c < 256; c++) {
                k = sprintf("0x%02x", c)
                if (!(k in n)) continue
                by = by (by == "" ? "" : ", ") (k in name ? name[k] : sprintf("command 0x%02X", c)) " " n[k]
            }
            printf "%d frames%s\n", total, by == "" ? "" : " (" by ")"
        }'
}
# The faults that own bytes, by name, as the summary lists them and as the
# dissector counts them.
byte_faults='bad check byte|cut short|rejected command|stray bytes'
summary_faults() { sed -n 's/^  faults: //p' "$work/spy.err" | tr ',' '\n' | sed 's/^ //' | grep -E "^($byte_faults) " | tr '\n' ','; }
dissector_faults() {
    tshark_z -r "$1" -T fields -e zeldtu.fault | tr ',' '\n' | grep -v '^$' | sort | uniq -c |
        awk '{ n = $1; $1 = ""; sub(/^ /, ""); printf "%s %d,", $0, n }'
}

# The session of the capture checks: 32 KiB through the tap to a DTU that
# splits its frames, puts noise before them, answers probes late and sends
# 12 empty frames; then
# the application's own faults, written onto the tap: a header with a bad
# check byte and one with a rejected command, each before a keep-alive, a
# header a keep-alive begins inside (its check byte is the keep-alive's
# third), and a frame cut short.
capture_session() {
    timeout 120 $emu "$cat" --keepalive 0 --word1 50 --word2 200 "$tap" <"$1" >"$work/cat.out" 2>"$work/cat.err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "capture: client exited $rc: $(cat "$work/cat.err")"
}

check_capture_session() {
    need_tshark
    head -c 32768 /dev/urandom >"$work/random.bin"
    # Probes answered 300 ms late: the start-up's reads then find each
    # answer at the same try whatever the machine's load, here and replayed.
    start_sim --noise --split --empty 12 --delay 300 && start_spy --pcap "$work/line.pcap" && {
        capture_session "$work/random.bin"
        cmp -s "$work/random.bin" "$work/cat.out" || fail "capture: the data did not come back whole"
        printf '\125\377\252\001\001\020\000\021\125\377\252\004\001\000\000\000' >"$tap"
        printf '\022\125\377\252\011\064\125\377\252\004\001\000\000\000' >"$tap"
        printf '\022\125\377\252\001\001\125\377\252\004\001\000\000\000' >"$tap"
        printf '\125\377\252\001\001\020\000\020abc' >"$tap"
        wait_for_line "$work/spy.err" 'app>dtu FAULT cut short' || fail "capture: the frame cut short was not seen"
        stop_spy
        stop_sim
        cap=$work/line.pcap
        # Joined, the records of each way are the bytes relayed that way: as
        # many as the spy counted, with the application's data and the DTU's
        # echoes in their data frames; and counted by the dissector as the spy
        # counted.
        for way in 0:app:dtu 1:dtu:app; do
            d=${way%%:*} label=$(echo "${way#*:}" | tr : '>')
            recorded=$(recorded_bytes "$cap" "$d") relayed=$(relayed_bytes "$label")
            [ "$recorded" = "$relayed" ] || fail "capture: $label: the records hold $recorded bytes, $relayed were relayed"
            [ "$(dissector_frames "$label" "$cap" "$d")" = "$(summary_frames "$label")" ] ||
                fail "capture: $label: the dissector counts $(dissector_frames "$label" "$cap" "$d"), the spy $(summary_frames "$label")"
        done
        [ "$(tshark_z -r "$cap" -Y 'zeldtu.dir == 0 && zeldtu.cmd == 1 && !zeldtu.fault' -T fields -e zeldtu.payload | tr -d '\n')" = \
          "$(hex_of "$work/random.bin")" ] || fail "capture: the application's data frames do not hold its input"
        [ "$(tshark_z -r "$cap" -Y 'zeldtu.dir == 1 && zeldtu.cmd == 1' -T fields -e zeldtu.payload | tr -d '\n')" = \
          "$(hex_of "$work/cat.out")" ] || fail "capture: the DTU's data frames do not hold what the client received"
        [ "$(dissector_faults "$cap")" = "$(summary_faults)" ] ||
            fail "capture: faults: the dissector counts $(dissector_faults "$cap"), the spy $(summary_faults)"
        summary_faults | grep -q 'bad check byte 2,cut short 1,rejected command 1,stray bytes [0-9]*,' ||
            fail "capture: the injected faults are not all in the summary: $(summary_faults)"
        # The configuration decoded, the faults named, and every record said
        # as the timeline says it.
        [ "$(tshark_z -r "$cap" -Y 'zeldtu.cmd == 3' -T fields -e zeldtu.config.baud -e zeldtu.config.data_bits \
              -e zeldtu.config.parity -e zeldtu.config.stop_bits -e zeldtu.config.word1 -e zeldtu.config.word2 | tr '\t' ' ')" = \
          "115200 8 0 1 50 200" ] || fail "capture: the configuration is not decoded"
        # The wrong check byte of the application's first bad header, as a field.
        [ "$(tshark_z -r "$cap" -Y 'zeldtu.dir == 0 && zeldtu.sum.ok == 0' -T fields -e zeldtu.sum)" = 0x11 ] ||
            fail "capture: the wrong check byte is not a zeldtu.sum that is not right"
        tshark_z -r "$cap" -q -z expert >"$work/expert.txt"
        for said in 'bad check byte: header 8 bytes: 55 FF AA 01 01 10 00 11, 11 where 10 belongs' \
                    'rejected command: 0x09 after 55 FF AA' 'cut short: header 8 bytes: 55 FF AA 01 01 10 00 10, 3 of 16 payload bytes' \
                    'stray bytes: 6 bytes: 12 55 FF AA 09 34'; do
            grep -qF "$said" "$work/expert.txt" || fail "capture: not among the expert information: $said"
        done
        # The one difference: the dissector cannot show a check byte that is in
        # the next record.
        timeline_records "$work/spy.err" | sed 's/header 8 bytes: 55 FF AA 01 01 55 FF AA, AA where 54 belongs/header 5 bytes: 55 FF AA 01 01, its check byte in the next record/' \
            >"$work/timeline.txt"
        tshark_z -r "$cap" -T fields -e _ws.col.Info >"$work/info.txt"
        cmp -s "$work/timeline.txt" "$work/info.txt" ||
            fail "capture: the Info column and the timeline differ: $(diff "$work/timeline.txt" "$work/info.txt" | head -n 6)"
    }
}

# The capture check's session played back: the DTU's records again, byte
# for byte and in order, and the client's output the same.
check_replay_session() {
    need_tshark
    first=$work/../tools-capture_session
    [ -s "$first/line.pcap" ] || { fail "replay: no capture from the capture check in $first"; return; }
    start_sim --replay "$first/line.pcap" && start_spy --pcap "$work/line.pcap" && {
        capture_session "$first/random.bin"
        stop_spy
        stop_sim
        cmp -s "$first/cat.out" "$work/cat.out" || fail "replay: the client's output differs from the captured session's"
        records_of "$first/line.pcap" 1 >"$work/dtu.first"
        records_of "$work/line.pcap" 1 >"$work/dtu.again"
        [ -s "$work/dtu.first" ] && cmp -s "$work/dtu.first" "$work/dtu.again" ||
            fail "replay: the DTU's records differ: $(diff "$work/dtu.first" "$work/dtu.again" | head -n 4)"
        grep -q '^dtu: replay: played out: ' "$work/sim.err" || fail "replay: not played out: $(grep replay: "$work/sim.err" | tail -n 3)"
    }
}

# A capture written by hand: le32 N writes N as four bytes, little-endian;
# pcap_record SECONDS MICROSECONDS BYTES... writes a record (the direction
# byte first, each byte in octal).
le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
pcap_header() { le32 2712847316; printf '\002\000\004\000'; le32 0; le32 0; le32 262144; le32 "$1"; }
pcap_record() {
    s=$1 us=$2
    shift 2
    le32 "$s"; le32 "$us"; le32 $#; le32 $#
    octal "$@"
}
restart='000 125 377 252 007 001 000 000 000' dog='000 125 377 252 004 001 000 000 000'
probe='000 125 377 252 005 001 000 000 000' answer='001 125 377 252 005 001 001 000 001 001'
config="000 $config_frame"
# A start-up in which the DTU answered the third probe only, half a second
# late: the library reads it with the fourth try and finds it at the look
# after it (half a second either way for a busy machine).
third_probe_capture() {
    pcap_header 147
    pcap_record 1000 0 $restart
    for s in 1002 1003 1004 1005; do
        pcap_record $s 0 $dog
        pcap_record $s 100 $probe
        [ $s = 1004 ] && pcap_record $s 500100 $answer
    done
    pcap_record 1006 200 $config
}
# The start-up's frames in order, as the spy's timeline or the dissector says them.
startup_order() { sed -n 's/^.*\(app>dtu\|dtu>app\) \(restart\|probe answer\|probe\|config\).*/\1 \2/p' | tr '\n' ,; }

check_replay_probes() {
    need_tshark
    third_probe_capture >"$work/third.pcap"
    start_sim --replay "$work/third.pcap" && start_spy && {
        timeout 60 $emu "$cat" --keepalive 0 --linger 0 "$tap" </dev/null >/dev/null 2>"$work/cat.err"
        rc=$?
        stop_spy
        stop_sim
        [ "$rc" -eq 0 ] || fail "replayed start-up: client exited $rc: $(cat "$work/cat.err")"
        captured=$(tshark_z -r "$work/third.pcap" -T fields -e _ws.col.Info | startup_order)
        [ "$captured" = "app>dtu restart,app>dtu probe,app>dtu probe,app>dtu probe,dtu>app probe answer,app>dtu probe,app>dtu config," ] ||
            fail "the hand-made capture reads as $captured"
        [ "$(startup_order <"$work/spy.err")" = "$captured" ] || fail "replayed start-up: $(startup_order <"$work/spy.err")"
    }
    # Played out, with --then-echo the simulator answers as without a capture.
    start_sim --replay "$work/third.pcap" --then-echo && {
        printf 'after' | timeout 60 $emu "$cat" --keepalive 0 "$line" >"$work/cat.out" 2>"$work/cat.err"
        stop_sim
        [ "$(cat "$work/cat.out")" = after ] && grep -q '^dtu: replay: echoing from now on$' "$work/sim.err" ||
            fail "--then-echo: got '$(cat "$work/cat.out")': $(grep replay: "$work/sim.err" | tail -n 2)"
    }
}

# A capture piped live into tshark is decoded while the session runs.
check_capture_live() {
    need_tshark
    start_sim && {
        ( $emu "$spy" --pcap - "$line" 2>"$work/spy.err" & echo $! >"$work/spy.pid"; wait $!; echo $? >"$work/spy.rc" ) |
            tshark -l -r - -X "lua_script:${ZELDTU_DISSECTOR:-}" >"$work/live.txt" 2>"$work/tshark.err" &
        pipeline=$!
        tap=$(first_line "$work/spy.err")
        rm -f "$work/in" && mkfifo "$work/in"
        sleep 60 >"$work/in" &
        holder=$!
        $emu "$cat" --keepalive 0 --linger 0 "$tap" <"$work/in" >"$work/cat.out" 2>"$work/cat.err" &
        client=$!
        wait_for_line "$work/live.txt" 'app>dtu config: baud 115200' || fail "live capture: the start-up not decoded: $(cat "$work/tshark.err")"
        printf 'live' >"$work/in"
        wait_for_line "$work/live.txt" 'dtu>app data 4 bytes: 6C 69 76 65 "live"' || fail "live capture: the echo not decoded while the client runs"
        kill -0 "$client" 2>/dev/null || fail "live capture: the client had ended"
        kill "$holder"
        wait "$client"
        kill -TERM "$(cat "$work/spy.pid")"
        wait "$pipeline"
        [ "$(cat "$work/spy.rc")" = 0 ] || fail "live capture: spy exited $(cat "$work/spy.rc")"
        stop_sim
    }
}

# The spy's timeline (--raw) has at least $1 reads from the DTU.
raw_reads_at_least() { [ "$(grep -c 'dtu>app raw' "$work/spy.err")" -ge "$1" ]; }

# The DTU's line goes away in the middle of a frame: the tap says so and
# ends with 1, and its capture still holds every byte it relayed, the half
# frame last.
check_capture_line_gone() {
    need_tshark
    start_sim --split --send "$(head -c 2000 /dev/zero | tr '\0' 'q')" && start_spy --raw --pcap "$work/line.pcap" && {
        octal $config_frame >"$tap"
        # Eight reads, each a piece of one to three bytes: the header is whole.
        wait_until raw_reads_at_least 8
        kill -KILL "$sim_pid"
        wait "$sim_pid" 2>/dev/null
        wait "$spy_pid"
        rc=$?
        [ "$rc" -eq 1 ] && grep -q 'dtu>app the line is gone' "$work/spy.err" ||
            fail "line gone: spy exited $rc: $(tail -n 3 "$work/spy.err")"
        recorded=$(recorded_bytes "$work/line.pcap" 1) relayed=$(relayed_bytes 'dtu>app')
        [ -n "$relayed" ] && [ "$relayed" -gt 0 ] && [ "$recorded" = "$relayed" ] ||
            fail "line gone: the records hold $recorded bytes, ${relayed:-none} were relayed"
        grep -q 'dtu>app FAULT cut short: header 8 bytes: 55 FF AA 01 01 D0 07 D7, ' "$work/spy.err" ||
            fail "line gone: the half frame not told: $(grep FAULT "$work/spy.err")"
    }
}

# Captures that cannot be replayed are refused before the line is opened;
# captures that cannot be written end the spy.
check_capture_bad_input() {
    need_tshark
    third_probe_capture >"$work/good.pcap"
    head -c $(( $(wc -c <"$work/good.pcap") - 3 )) "$work/good.pcap" >"$work/truncated.pcap"
    { pcap_header 1; pcap_record 1000 0 $restart; } >"$work/ethernet.pcap"
    for bad in truncated.pcap:'truncated dump file' ethernet.pcap:'link type EN10MB (1), not USER0 (147)' \
               missing.pcap:'No such file or directory'; do
        f=$work/${bad%%:*}
        $emu "$sim" --replay "$f" >"$work/bad.out" 2>"$work/bad.err"
        rc=$?
        [ "$rc" -eq 2 ] && grep -qF "zeldtu-sim: --replay $f: ${bad#*:}" "$work/bad.err" && [ ! -s "$work/bad.out" ] ||
            fail "bad capture ${bad%%:*}: exit $rc, output '$(cat "$work/bad.out")': $(cat "$work/bad.err")"
    done
    $emu "$sim" --replay "$work/good.pcap" --noise >/dev/null 2>"$work/bad.err"
    [ $? -eq 2 ] || fail "--replay with --noise must give 2"
    start_sim && {
        $emu "$spy" --pcap /dev/full "$line" >"$work/full.out" 2>"$work/full.err"
        rc=$?
        [ "$rc" -eq 1 ] && grep -q '^zeldtu-spy: capture /dev/full: No space left on device$' "$work/full.err" ||
            fail "capture to a full disk: exit $rc: $(cat "$work/full.err")"
        # A reader that goes away: the next record is said and ends the spy.
        ( $emu "$spy" --pcap - "$line" 2>"$work/spy.err"; echo $? >"$work/spy.rc" ) | head -c 24 >/dev/null &
        pipeline=$!
        tap=$(first_line "$work/spy.err")
        printf '\125\377\252\004\001\000\000\000' >"$tap"
        wait "$pipeline"
        [ "$(cat "$work/spy.rc")" = 1 ] && grep -q '^zeldtu-spy: capture -: Broken pipe$' "$work/spy.err" ||
            fail "capture to a closed pipe: exit $(cat "$work/spy.rc"): $(cat "$work/spy.err")"
        stop_sim
    }
}

# One check, or all of them in turn.
checks="${ZELDTU_TOOLS_CHECK:-round_trip silent id_frames tap_round_trip tap_faults tap_cut_short tap_held_reader sim_account half_frame split long_send numbers closed_descriptors vanished broken_output held_output options}"
for c in $checks; do
    rm -f "$work/sim.err"
    "check_$c"
done

[ "$failures" -eq 0 ] && echo "tools ($checks): all checks passed"
exit "$failures"
