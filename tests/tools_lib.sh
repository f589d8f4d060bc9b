# SPDX-License-Identifier: MIT
# What every test script shares (the tools' checks, the reconnects, the
# Wireshark checks, the manual pages), and what the demo and the bench
# scripts use of it: one way to fail and finish, to wait for what a tool
# writes, to start and stop the simulator and the tap, to write bytes onto a
# line and captures by hand.  Sourced (POSIX sh).
#
# A check script sets, before sourcing:  sim cat spy (the tools), work (its
# directory) and emu (empty, or the emulator and its arguments, word-split
# on use); tools_checks SCRIPT-ARGS sets them from its arguments.  A script
# whose steps need the ones before them sets fail_ends=1: its first failure
# ends it.

failures=0

# tools_checks SIM CAT SPY WORKDIR [EMULATOR ARGS...]: the arguments of a
# check script.
tools_checks() {
    sim=$1 cat=$2 spy=$3 work=$4
    shift 4
    emu="$*"
    rm -rf "$work" && mkdir -p "$work" || exit 1
}

# What the tools say when the machine kept one of them from running: the
# client or the simulator mid-frame, the tap waking late.  (The simulator's
# account of a half frame after a quiet line is not among them: checks write
# half frames of their own, and a client or a tap that stalls mid-frame says
# so itself.)
stall_said='split on the line by a stall|the (simulator|client|tap) woke [0-9]* ms late'

# The stalls the tools said in this check's logs, a line each, and in a
# tap's events (zeldtu-spy --events FILE.events: its late wake-ups, for a
# check whose timeline nobody reads).
stalls_said() {
    for log in "${work:-/nonexistent}"/*.err "${work:-/nonexistent}"/*.events; do
        [ -f "$log" ] && grep -E "$stall_said|^\{\"event\":\"late\"" "$log" | head -n 5 | sed "s|^|$(basename "$log"): |"
    done
}

# The CPU time the machine's host took from the CPUs listed in $1 (all of
# them when empty: a virtual machine's steal, /proc/stat's eighth count), in
# its ticks; 0 where the kernel keeps no such count.
steal_ticks() {
    [ -r /proc/stat ] || { echo 0; return; }
    awk -v cpus=",${1:-}," '
        $1 == "cpu" && cpus == ",," { all = $9 }
        $1 ~ /^cpu[0-9]+$/ && index(cpus, "," substr($1, 4) ",") { sum += $9 }
        END { print (cpus == ",," ? all : sum) + 0 }
    ' /proc/stat
}

# Ticks of /proc/stat as seconds, to a tenth.
ticks_as_seconds() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f s", t / hz }'; }

# A failed check shows what explains a lost or late byte: what the
# simulator gave up or skipped, the stalls the tools said and the CPU time
# the machine's host took meanwhile; a script that ends at its failure, the
# tools' last words too.
fail() {
    echo "FAIL: $*"
    if [ -f "${work:-/nonexistent}/sim.err" ]; then
        if grep -q '^dtu: FAULT ' "$work/sim.err"; then
            echo "  the simulator's account:"
            grep '^dtu: FAULT ' "$work/sim.err" | head -n 20 | sed 's/^/    /'
        else
            echo "  the simulator gave up and skipped nothing"
        fi
    fi
    stalls_said | sed 's/^/  /'
    stolen=$(($(steal_ticks) - ${steal_at_start:-$(steal_ticks)}))
    [ "$stolen" -le 0 ] || echo "  the machine's host took $(ticks_as_seconds "$stolen") of its CPUs' time while the check ran" \
        "(steal: a virtual machine stopped a CPU at a time)"
    failures=$((failures + 1))
    if [ -n "${fail_ends:-}" ]; then
        for log in "${work:-/nonexistent}"/*.err; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
        done
        finish "${checks:-checks}"
    fi
}

# Says that the check in hand is not judged, and why ($*): the run did not
# come about as the check needs (the machine held a tool, or the check
# itself, at the wrong moment), so what it shows says nothing of the tools.
# The script then ends skipped (77), unless a check failed.
not_judged() {
    echo "${run_check:-check}: not judged: $*"
    checks_not_judged="${checks_not_judged:-} ${run_check:-check}"
    [ -z "${work:-}" ] || : >"$work/not-judged"
}

# Ends the script: the number of checks that failed; else 77 (skipped) when
# a check was not judged, or 0 when every check held.
finish() {
    [ "$failures" -eq 0 ] || exit "$failures"
    if [ -n "${checks_not_judged:-}" ]; then
        echo "$1: not judged:$checks_not_judged; every other check passed"
        exit 77
    fi
    echo "$1: all checks passed"
    exit 0
}

# Skips the whole script (status 77) when command $1 is missing.
need() {
    command -v "$1" >/dev/null 2>&1 && return 0
    echo "skipped: $1 is not installed"
    exit 77
}

# Runs the checks named in $ZELDTU_TOOLS_CHECK, or all of $1, in turn, and
# finishes.  A check named in $rerun_on_stall (a whole round trip, which a
# machine too busy to run a tool in time can break) that failed where a tool
# said such a stall runs once more, said.  A second failure counts, unless
# the tools said such a stall again: then the machine broke both runs, and
# the check is not judged, said; a failure with no stall said counts at
# once.
# (The check's name and the count before it are kept in names no check
# uses: a check's own loop over c once took the rerun away.)
run_checks() {
    for run_check in ${ZELDTU_TOOLS_CHECK:-$1}; do
        failures_before=$failures
        run_check_once
        if failed_on_stall && case " ${rerun_on_stall:-} " in *" $run_check "*) true ;; *) false ;; esac; then
            echo "$run_check: failed where the tools said the machine stalled them; running it once more"
            stalls_said | sed 's/^/  /'
            failures=$failures_before
            run_check_once
            if failed_on_stall; then
                failures=$failures_before
                not_judged "it failed again where the tools said the machine stalled them; both runs were broken by the machine:"
                stalls_said | sed 's/^/  /'
            fi
        fi
    done
    finish "tools (${ZELDTU_TOOLS_CHECK:-$1})"
}

# One run of check $run_check, the tools' logs of any run before it gone.
run_check_once() {
    rm -f "$work/sim.err" "$work/cat.err" "$work/spy.err" "$work"/*.events
    steal_at_start=$(steal_ticks)
    "check_$run_check"
}

# The run just made failed, where a tool said the machine stalled it.
failed_on_stall() { [ "$failures" -gt "$failures_before" ] && [ -n "$(stalls_said)" ]; }

# Milliseconds since the machine booted, for timing a check: /proc/uptime
# is a clock nobody sets, while the time of day can be stepped as a check
# runs (on a virtual machine it once moved a minute within a 5 s check).
# To 10 ms.
uptime_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# Waits up to 10 s (or $patience looks) for the command to succeed, looking
# every 50 ms.
wait_until() {
    for _ in $(seq 1 "${patience:-200}"); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# Waits up to 10 s (or $patience looks) for file $1 to have a first line;
# prints it.
first_line() {
    wait_until [ -s "$1" ]
    head -n 1 "$1"
}

# Waits up to 10 s (or $patience looks) for a line of file $1 to match the
# basic regular expression $2.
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

# The simulator: $line is its terminal.  It, and the tap, end with the
# script that started them, however the script ends.
sim_pid=""
start_sim() {
    start_tool sim "$sim" --die-with-parent "$@"
    rc=$?
    sim_pid=$pid line=$path
    return $rc
}
stop_sim() { stop_tool simulator "$sim_pid" INT; }

# The tap between the application and the simulator: $tap is the terminal
# the application opens.
spy_pid=""
start_spy() {
    start_tool spy "$spy" --die-with-parent "$@" "$line"
    rc=$?
    spy_pid=$pid tap=$path
    return $rc
}
stop_spy() { stop_tool spy "$spy_pid" TERM; }

# Writes bytes given in hex, one argument a byte, in one write.
hex_bytes() {
    [ $# -eq 0 ] && return
    printf "$(echo "$*" | tr 'A-F' 'a-f' | awk '{
        for (i = 1; i <= NF; i++) printf "\\%03o", (index("0123456789abcdef", substr($i, 1, 1)) - 1) * 16 + index("0123456789abcdef", substr($i, 2, 1)) - 1
    }')"
}
# A configuration frame, for 115200 baud.
config_frame='55 ff aa 03 01 09 00 09 01 c2 00 03 00 00 00 00 01'

# The sum of the data payloads the simulator logged as received.
data_received() { sed -n 's/^dtu: <- data \([0-9]*\) bytes.*/\1/p' "$work/sim.err" | awk '{ n += $1 } END { print n + 0 }'; }

# tshark with the dissector $dissector (or $ZELDTU_DISSECTOR).
tshark_z() { tshark -X "lua_script:${dissector:-${ZELDTU_DISSECTOR:-}}" "$@" 2>/dev/null; }

# What the spy's timeline (file $1) says of each record of its capture, a
# line a record, as the dissector's Info column says it: the headers the tap
# rejected are told before the stray bytes they are in, and join them; what
# the timeline alone says (reads, the line gone, the faults judged by time,
# which take no bytes off the line) has no record.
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

# Captures written by hand, link type USER0 (or $1): pcap_header [LINKTYPE],
# then pcap_record SECONDS MICROSECONDS HEX... for each record (its
# direction byte first; no bytes for an empty record).  le32 N writes N as
# four bytes, little-endian.
le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
pcap_header() { le32 2712847316; printf '\002\000\004\000'; le32 0; le32 0; le32 262144; le32 "${1:-147}"; }
pcap_record() {
    s=$1 us=$2
    shift 2
    le32 "$s"; le32 "$us"; le32 $#; le32 $#
    hex_bytes "$@"
}

# What the DTU received against what the client said went out whole, line
# by line (the first, and each plugged in again): the simulator's events
# (file $1), the client's input (file $2) and standard error (file $3).  The
# data the DTU received on each line is the input from where the client
# began on it to where it said, when the line went, that its input had gone
# out whole: every byte once and in order; on the last line, all the rest.
# A line that went may be short by what was still on its way when it was
# taken away, as a UART's buffer is lost with the adapter: the frame the DTU
# was reading, and the frames the writer may hand over ahead of the wire
# (DTU_LEAD_MS of the line's time, whole frames); through a tap, also the
# bytes the tap says it took from the application and never passed on
# (file $4, the tap's events).  Prints what it found; fails where they
# differ.
dtu_got_what_went_out() {
    python3 - "$(dirname "$0")/../include/zeldtu.h" "$@" <<'PYTHON'
import json, math, re, sys
header, events, given, said = sys.argv[1:5]
tap_events = sys.argv[5] if len(sys.argv) > 5 else None
facts = dict(re.findall(r"^#define (DTU_[A-Z_]+) +([0-9]+)", open(header, encoding="utf-8").read(), re.M))
wire_frame = 8 + 250
ahead = int(facts["DTU_LEAD_MS"]) * int(facts["DTU_LINK_BAUD"]) / 10 / 1000
slack = 250 * (1 + math.ceil(ahead / wire_frame))
if tap_events:
    for text in open(tap_events, encoding="utf-8"):
        e = json.loads(text)
        if e["event"] == "unplug":
            slack += e.get("unrelayed", 0)
        elif e["event"] == "stop":
            slack += e.get("never_passed_on", {}).get("app>dtu", 0)
got = [b""]
for text in open(events, encoding="utf-8"):
    e = json.loads(text)
    if e["event"] == "replug":
        got.append(b"")
    elif e["event"] == "frame" and e["dir"] == "in" and e["name"] == "data":
        got[-1] += bytes.fromhex(e["payload"])
data = open(given, "rb").read()
whole, at = [], 0
for line in open(said, encoding="utf-8", errors="replace"):
    m = re.search(r"the line has gone away: ([0-9]+) bytes of input went out whole", line)
    if m:
        at = int(m.group(1))
    if m or line.rstrip().endswith("the line went away during the start-up"):
        whole.append(at)
whole.append(len(data))
if len(whole) != len(got):
    sys.exit(f"the client said the line went {len(whole) - 1} times, the DTU was plugged in {len(got)} times")
start, report = 0, []
for n, (end, at_dtu) in enumerate(zip(whole, got), 1):
    sent = data[start:end]
    short = len(sent) - len(at_dtu)
    last = n == len(got)
    if not sent.startswith(at_dtu) or short < 0 or short > (0 if last else slack):
        sys.exit(f"line {n}: the client said input bytes {start} to {end} went out whole; the DTU got {len(at_dtu)} bytes"
                 f"{', not those' if not sent.startswith(at_dtu) else ''}")
    report.append(f"{len(at_dtu)} of {len(sent)}")
    start = end
print("the DTU got what the client said went out whole (line by line: " + ", ".join(report) + ")")
PYTHON
}

# A run's processes (run-tests.sh's, a stress script's) carry its tag in
# their environment, which every process started inherits, so that they
# are found wherever they have gone: into a session of their own, or to
# init when their parent died.  tag_run TAG starts tagging; the search runs
# without the tag.
tag_run() {
    run_tag=$1
    export ZELDTU_RUN_TAG="$1"
}
tagged() {
    env -u ZELDTU_RUN_TAG sh -c 'grep -lsxzF "ZELDTU_RUN_TAG=$1" /proc/[0-9]*/environ |
        sed -n "s|^/proc/\([0-9]*\)/environ\$|\1|p" | tr "\n" " "' tagged "$run_tag"
}
# SIGTERM to every tagged process, SIGKILL to what is left a second later.
reap_tagged() {
    left=$(tagged)
    [ -n "$left" ] || return 0
    kill -TERM $left 2>/dev/null || :
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        sleep 0.1
        left=$(tagged)
        [ -n "$left" ] || return 0
    done
    kill -KILL $left 2>/dev/null || :
}

# Runs a command and waits for it: in the background, so that a signal is
# acted on at once (a shell runs its traps between commands, not while one
# runs), with SIGINT and SIGQUIT as a foreground command has them (a shell
# leaves them ignored in what it runs in the background).
run_and_wait() {
    env --default-signal=INT,QUIT "$@" &
    wait $!
}

# How many tests ctest runs at once on $1 cores: three a core, 16 at most.
# Most of them wait on the line's time (start-ups, paced frames), not on the
# processor: on two cores the host suite takes a third of the time it takes
# two at a time.
tests_at_once() {
    n=$(($1 * 3))
    [ "$n" -le 16 ] || n=16
    echo "$n"
}
