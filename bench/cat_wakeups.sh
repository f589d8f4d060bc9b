#!/bin/sh
# SPDX-License-Identifier: MIT
# How often zeldtu-cat wakes while the line and its input are idle: its
# context switches over a few seconds once the start-up is done, from
# /proc/PID/status.  With a keep-alive every 30 s (the default) the goal is
# none at all.
# usage: cat_wakeups.sh SIM CAT [SECONDS]
set -eu
sim=$1 cat=$2 secs=${3:-5}
work=$(mktemp -d)
trap 'kill $cat_pid $sim_pid $feeder 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/../tests/tools_lib.sh"
"$sim" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
tty=$(first_line "$work/sim.out")
mkfifo "$work/in"
sleep 3600 >"$work/in" &   # holds the input open and silent
feeder=$!
"$cat" "$tty" <"$work/in" >/dev/null 2>"$work/cat.err" &
cat_pid=$!
# The start-up (4 s against a prompt DTU) ends with the configuration.
wait_for_line "$work/sim.err" '^dtu: <- config'
sleep 0.1  # and the client's last reads of it
switches() { awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n }' "/proc/$cat_pid/status"; }
threads() { awk '/^Threads/ { print $2 }' "/proc/$cat_pid/status"; }
before=$(switches)
sleep "$secs"
after=$(switches)
echo "zeldtu-cat idle: $(( after - before )) wake-ups in $secs s ($(threads) thread(s)); goal: none but the keep-alive"
