#!/bin/sh
# SPDX-License-Identifier: MIT
# How soon zeldtu-cat --reconnect is back after its line comes back: from the
# replug to the first data echoed, as a ratio to its first start-up (from its
# start to the first data echoed); goal: at most the start-up plus 0.5 s.  And
# how often it wakes while it waits for its device: its context switches (all
# threads) over the time the line is away; goal: a few a second.
# usage: replug_bench.sh SIM CAT [SECONDS-AWAY] [RUNS]
set -eu
sim=$1 cat=$2 away=${3:-3} runs=${4:-3}
work=$(mktemp -d)
sim_pid="" cat_pid=""
trap 'kill $cat_pid $sim_pid 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/../tests/tools_lib.sh"

now() { date +%s.%N; }
# Waits, looking every 5 ms, for file $1 to hold $2 bytes; prints the time.
when_size() {
    while [ "$(wc -c <"$1")" -lt "$2" ]; do sleep 0.005; done
    now
}
switches() { cat /proc/"$cat_pid"/task/*/status | awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n }'; }
# Waits for line $2 of the simulator's log to match $1.
log_line() { wait_until [ "$(grep -c -- "$1" "$work/sim.err")" -ge "$2" ]; }

"$sim" --quiet --link "$work/dtu" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
first_line "$work/sim.out" >/dev/null
mkfifo "$work/in"
: >"$work/out"
start=$(now)
"$cat" --reconnect "$work/dtu" <"$work/in" >"$work/out" 2>"$work/cat.err" &
cat_pid=$!
exec 3>"$work/in"   # the client's input, open until the end
printf x >&3
startup=$(echo "$(when_size "$work/out" 1) - $start" | bc -l)
worst=0 wakes=0
for i in $(seq 1 "$runs"); do
    kill -USR1 "$sim_pid"
    log_line '^dtu: unplugged at ' "$i"
    wait_until [ "$(grep -c 'waiting for the device to come back$' "$work/cat.err")" -ge "$i" ]
    before=$(switches)
    sleep "$away"
    after=$(switches)
    wakes=$(echo "if ($after - $before > $wakes) $after - $before else $wakes" | bc)
    printf y >&3
    replug=$(now)
    kill -USR2 "$sim_pid"
    back=$(echo "$(when_size "$work/out" $((i + 1))) - $replug" | bc -l)
    worst=$(echo "if ($back > $worst) $back else $worst" | bc -l)
done
exec 3>&-
printf 'replug to first echo: worst %.3f s over %d replugs; start-up %.3f s; ratio %.3f (goal <= %.3f)\n' \
    "$worst" "$runs" "$startup" "$(echo "$worst / $startup" | bc -l)" "$(echo "($startup + 0.5) / $startup" | bc -l)"
printf 'waiting for the device: at most %d wake-ups in %s s (%.1f a second; goal: a few)\n' \
    "$wakes" "$away" "$(echo "$wakes / $away" | bc -l)"
