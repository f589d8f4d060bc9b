#!/bin/sh
# A short tour: the simulated DTU on a pseudo-terminal, zeldtu-cat starting it
# up, a message sent and its echo received, the same through the tap
# zeldtu-spy, and a clean stop.
# usage: demo.sh BUILD_DIR
set -eu
bin=$1/tools
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The first line a tool prints (a path), once it has printed it.
first_line() {
    for _ in $(seq 1 100); do [ -s "$1" ] && break; sleep 0.05; done
    head -n 1 "$1"
}

echo "== starting the simulated DTU: zeldtu-sim"
"$bin/zeldtu-sim" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
tty=$(first_line "$work/sim.out")
echo "   it plays the DTU behind $tty"
echo
echo "== zeldtu-cat --trace --baud 115200 --line 8N1 --word1 50 --word2 200 --init ID01 $tty"
echo "   (start-up takes about 4 s: restart, 2 s, then a probe a second until the DTU answers)"
printf 'hello, DTU\n' | "$bin/zeldtu-cat" --trace --baud 115200 --line 8N1 --word1 50 --word2 200 --init ID01 "$tty" \
    >"$work/cat.out" 2>"$work/cat.err"
sed 's/^/   /' "$work/cat.err"
echo
echo "== the same line through the tap: zeldtu-spy $tty, and zeldtu-cat on the tap's terminal"
"$bin/zeldtu-spy" "$tty" >"$work/spy.out" 2>"$work/spy.err" &
spy=$!
tap=$(first_line "$work/spy.out")
printf 'hello again\n' | "$bin/zeldtu-cat" "$tap" >/dev/null 2>&1
kill -TERM "$spy"
wait "$spy" || true
echo "   the tap's timeline (ms since it started, direction, frame or fault) and its summary:"
sed 's/^/   /' "$work/spy.err"
echo
echo "== what the DTU saw and sent (its log)"
kill -INT "$sim"
wait "$sim" && stopped="cleanly" || stopped="with status $?"
sed 's/^/   /' "$work/sim.err"
echo
echo "== data zeldtu-cat received (its standard output)"
sed 's/^/   /' "$work/cat.out"
echo
echo "== the DTU stopped $stopped"
