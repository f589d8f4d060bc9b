#!/bin/sh
# SPDX-License-Identifier: MIT
# The README's minimal program against the simulator: with an echoing DTU it
# gets its hello back and exits 0; with a DTU that sends nothing, stopping
# the simulator while the program waits makes it end with 1.
# usage: minimal_program_test.sh echo|gone "SIM COMMAND" PROGRAM WORKDIR [EMULATOR ARGS...]
# The simulator's command is split into words (an emulator may lead it).
set -u
case=$1 program=$3
. "$(dirname "$0")/tools_lib.sh"
tools_checks "$2" - - "$4"
shift 4
emu="$*"
checks="minimal program, $case" fail_ends=1
prog_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null; wait 2>/dev/null' EXIT

options=""
[ "$case" = gone ] && options=--no-echo
# shellcheck disable=SC2086
$sim --die-with-parent $options >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
line=$(first_line "$work/sim.out")
[ -n "$line" ] || fail "the simulator gave no terminal"

# shellcheck disable=SC2086
timeout 60 $emu "$program" "$line" >"$work/program.out" 2>&1 &
prog_pid=$!
if [ "$case" = gone ]; then
    wait_for_line "$work/sim.err" '<- data 5 bytes' || fail "the program sent no hello"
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
[ "$rc" -eq 124 ] && fail "the program did not end"
[ "$rc" -eq "$want" ] || fail "the program exited $rc, not $want: $(cat "$work/program.out")"
finish "minimal program, $case (exited $rc as it should)"
