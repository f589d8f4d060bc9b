#!/bin/sh
# SPDX-License-Identifier: MIT
# The README's minimal program against the simulator: with an echoing DTU it
# gets its hello back and exits 0; with a DTU that sends nothing, stopping
# the simulator while the program waits makes it end with 1.
# usage: minimal_program_test.sh echo|gone "SIM COMMAND" PROGRAM WORKDIR [EMULATOR ARGS...]
# The simulator's command is split into words (an emulator may lead it).
set -u
case=$1 sim=$2 program=$3 work=$4
shift 4
emu="$*"
rm -rf "$work" && mkdir -p "$work" || exit 1
sim_pid="" prog_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null; wait 2>/dev/null' EXIT

# Waits up to 10 s for file $1 to hold a line matching $2.
await() {
    for _ in $(seq 1 200); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

options=""
[ "$case" = gone ] && options=--no-echo
# shellcheck disable=SC2086
$sim $options >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
await "$work/sim.out" . || { echo "FAIL: the simulator gave no terminal: $(cat "$work/sim.err")"; exit 1; }
line=$(head -n 1 "$work/sim.out")

# shellcheck disable=SC2086
timeout 60 $emu "$program" "$line" >"$work/program.out" 2>&1 &
prog_pid=$!
if [ "$case" = gone ]; then
    await "$work/sim.err" '<- data 5 bytes' || { echo "FAIL: the program sent no hello: $(cat "$work/sim.err")"; exit 1; }
    kill -INT "$sim_pid"
    wait "$sim_pid"
    sim_pid=""
    want=1
else
    want=0
fi
wait "$prog_pid"
rc=$?
prog_pid=""
[ "$rc" -eq 124 ] && { echo "FAIL: $case: the program did not end"; exit 1; }
[ "$rc" -eq "$want" ] || { echo "FAIL: $case: the program exited $rc, not $want: $(cat "$work/program.out")"; exit 1; }
echo "minimal program, $case: exited $rc as it should"
