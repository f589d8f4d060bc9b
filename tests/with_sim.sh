#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs PROGRAM with the path of a simulated DTU as its last argument.
# usage: with_sim.sh "SIM COMMAND" -- PROGRAM [ARGS...]
# The simulator's command is split into words (an emulator may lead it).
set -u
sim=$1
shift
[ "${1:-}" = "--" ] && shift
. "$(dirname "$0")/tools_lib.sh"
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
$sim --die-with-parent --quiet >"$work/out" 2>"$work/err" &
pid=$!
line=$(first_line "$work/out")
[ -n "$line" ] || { echo "the simulator gave no terminal: $(cat "$work/err")"; exit 1; }
timeout 120 "$@" "$line"
