#!/bin/sh
# The simulator and the client end to end.
# usage: tools_test.sh SIM CAT WORKDIR [EMULATOR ARGS...]
set -u
sim=$1 cat=$2 work=$3
shift 3
emu="$*"  # word-split on use: empty, or the emulator and its arguments

rm -rf "$work" && mkdir -p "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

sim_pid=""
start_sim() {
    : >"$work/sim.out"
    $emu "$sim" "$@" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    # Wait for the first line: the terminal path.
    for _ in $(seq 1 200); do
        [ -s "$work/sim.out" ] && break
        sleep 0.05
    done
    line=$(head -n 1 "$work/sim.out")
    [ -n "$line" ] || { fail "simulator printed no path"; cat "$work/sim.err"; return 1; }
}
stop_sim() {
    kill -INT "$sim_pid"
    wait "$sim_pid"
    rc=$?
    [ "$rc" -eq 0 ] || fail "simulator exited $rc after SIGINT"
}

# Round trip: a message out and its echo back, the configuration as decoded.
start_sim && {
    printf 'hello DTU' | $emu "$cat" --baud 9600 --line 7E2 --word1 50 --word2 200 --init ID01 "$line" \
        >"$work/cat.out" 2>"$work/cat.err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "round trip: client exited $rc: $(cat "$work/cat.err")"
    [ "$(cat "$work/cat.out")" = "ID01hello DTU" ] || fail "round trip: got '$(cat "$work/cat.out")'"
    grep -q 'config: baud 9600, data bits 7, parity even, stop bits 2, flag 0, word1 50, word2 200' "$work/sim.err" ||
        fail "round trip: configuration not decoded: $(cat "$work/sim.err")"
    grep -q '<- data 9 bytes: 68 65 6C 6C 6F 20 44 54 55 "hello DTU"' "$work/sim.err" || fail "round trip: data not decoded"
    stop_sim
}

# A DTU that is silent at first: the client waits, says so, and gets through.
start_sim --silent 6 && {
    printf 'late' | $emu "$cat" --linger 1 "$line" >"$work/cat.out" 2>"$work/cat.err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "silent DTU: client exited $rc"
    [ "$(cat "$work/cat.out")" = "late" ] || fail "silent DTU: got '$(cat "$work/cat.out")'"
    grep -q '^zeldtu-cat: start-up 5 s: probe 4 of 12 sent, no answer yet$' "$work/cat.err" || fail "silent DTU: no progress shown: $(cat "$work/cat.err")"
    stop_sim
}

# Frames led by an id byte, through a line that splits and garbles the DTU's frames.
start_sim --split --noise && {
    printf 'xy' | $emu "$cat" --id 65 "$line" >"$work/cat.out" 2>"$work/cat.err"
    [ "$(cat "$work/cat.out")" = "Axy" ] || fail "id frames: got '$(cat "$work/cat.out")'"
    stop_sim
}

# Bad options and devices.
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

[ "$failures" -eq 0 ] && echo "tools: all checks passed"
exit "$failures"
