# SPDX-License-Identifier: MIT
# What the tools' checks, the demo and the bench scripts share: waiting for
# what a tool writes, starting and stopping the simulator and the tap, bytes
# written onto a line.  Sourced (POSIX sh).
#
# A check script sets, before sourcing:  sim cat spy (the tools), work (its
# directory) and emu (empty, or the emulator and its arguments, word-split
# on use); tools_checks SCRIPT-ARGS sets them from its arguments.  The demo
# and the bench scripts use the waits, start_tool and octal alone.

# tools_checks SIM CAT SPY WORKDIR [EMULATOR ARGS...]: the arguments of a
# check script.
tools_checks() {
    sim=$1 cat=$2 spy=$3 work=$4
    shift 4
    emu="$*"
    rm -rf "$work" && mkdir -p "$work" || exit 1
    failures=0
}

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
    # A machine too busy for the line: a client that woke late mid-frame
    # says so, and so does a tap that woke late; and the frames the tap saw
    # cut short.
    for err in "$work/cat.err" "$work/spy.err"; do
        [ -f "$err" ] && grep -E 'split on the line by a stall|FAULT cut short|the tap woke [0-9]* ms late' "$err" | head -n 5 |
            sed "s|^|  $(basename "$err"): |"
    done
    failures=$((failures + 1))
}

# Runs the checks named in $ZELDTU_TOOLS_CHECK, or all of $1, in turn; exits
# with the number that failed.
run_checks() {
    for c in ${ZELDTU_TOOLS_CHECK:-$1}; do
        rm -f "$work/sim.err" "$work/cat.err" "$work/spy.err"
        "check_$c"
    done
    [ "$failures" -eq 0 ] && echo "tools (${ZELDTU_TOOLS_CHECK:-$1}): all checks passed"
    exit "$failures"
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
wait_for_line() { wait_until grep -q -- "$2" "$1" 2>/dev/null; }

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
