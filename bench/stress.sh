#!/bin/sh
# SPDX-License-Identifier: MIT
# The suites' timing-sensitive checks on a machine kept busy: ROUNDS rounds
# of them at full parallelism beside CPU hogs, then PINNED rounds pinned to
# two cores with a hog on each (as CI's smallest machines run them); each
# round the host build's checks that run the tools or a real clock (ctest,
# as many at once as run-tests.sh runs on those cores, or
# $ZELDTU_STRESS_JOBS) and, where
# pytest is, the Python suite beside them.  Prints each failure by round and
# test name with the lines that say why, and how many rounds held; every
# round's logs stay in the output folder, and the checks not judged (those
# a stall the tools said spoiled) are named with what they said.  Nothing it
# starts outlives it.
# Each round also says the CPU time the machine's host took from the cores
# it ran on (steal, from /proc/stat): a virtual machine asked for more CPU
# than its host grants it is stopped a whole CPU at a time, for as long as
# 100 ms, which no process inside it can see coming or mend, and a tool
# stopped in the middle of a frame says so.
# usage: bench/stress.sh BUILD-DIR [ROUNDS [PINNED]]
#   ZELDTU_STRESS_HOGS   hogs beside the full-parallel rounds (default 16)
#   ZELDTU_STRESS_CORES  the two cores of the pinned rounds (default the first
#                        two this script may use)
#   ZELDTU_STRESS_TESTS  ctest's -R of the checks (default below)
#   ZELDTU_STRESS_PYTHON 0: no Python suite beside them
set -u
build=$(cd "$1" && pwd) rounds=${2:-20} pinned=${3:-10}
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/tests/tools_lib.sh"
out=$(mktemp -d /tmp/zeldtu-stress.XXXXXX)
hogs=${ZELDTU_STRESS_HOGS:-16}
cores=${ZELDTU_STRESS_CORES:-$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | sed 's/-.*//' | head -n 1)}
case $cores in *,*) ;; *) cores="$cores,$((cores + 1))" ;; esac
tests=${ZELDTU_STRESS_TESTS:-'^(tools_|wireshark_|reconnect_|recovery_|minimal_program_|c_interface_round_trip$|StartupRealTime\.|StalledSender\.|Writer\.|Pace\.|CaptureFile\.|Tap\.)'}
python=""
[ "${ZELDTU_STRESS_PYTHON:-1}" != 0 ] && /usr/bin/python3 -c 'import pytest, pytest_asyncio' 2>/dev/null &&
    [ -d "$src/python/tests" ] && python=yes

tag_run "zeldtu-stress-$$"
hog_pids=""
stop_hogs() {
    [ -z "$hog_pids" ] || kill $hog_pids 2>/dev/null
    wait $hog_pids 2>/dev/null
    hog_pids=""
}
trap 'trap - EXIT; stop_hogs; reap_tagged' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# hog N [CORES]: N busy loops, on CORES if given.
hog() {
    for _ in $(seq 1 "$1"); do
        if [ -n "${2:-}" ]; then taskset -c "$2" sh -c 'while :; do :; done' & else sh -c 'while :; do :; done' & fi
        hog_pids="$hog_pids $!"
    done
}

# What a failed ctest test printed that says why: its FAIL lines and what
# follows them, a gtest failure and its values, a time-out.
why_ctest() {
    awk -v name="$2" '
        index($0, "\"" name "\" start time: ") == 1 { inside = 1; shown = 0; next }
        inside && /^"[^"]*" end time:/ { inside = 0 }
        inside && shown < 14 && (/FAIL|Failure|Expected|Which is|Value of|Actual|timed out|Timeout|once more|^  /) { print "      " $0; shown++ }
    ' "$1"
}

# Keeps the files of failed test $1 (its folder in the build, named after
# it as tests/CMakeLists.txt names them) in the round's folder $2.
keep_work_of() {
    for d in "$build/tests/tools-${1#tools_}" "$build/tests/$(echo "$1" | sed 's/_/-/')"; do
        [ -d "$d" ] && cp -r "$d" "$2/" 2>/dev/null
    done
}

# One round: $1 its number, $2 its kind (hogs, pinned), $3 its CPUs (empty:
# all), the rest what the commands run under (taskset).
round() {
    n=$1 kind=$2 round_cpus=$3
    shift 3
    steal_before=$(steal_ticks "$round_cpus")
    dir=$out/round$n-$kind
    mkdir -p "$dir"
    py_pid=""
    if [ -n "$python" ]; then
        ( cd "$src" && PYTHONDONTWRITEBYTECODE=1 "$@" /usr/bin/python3 -m pytest -q -p no:cacheprovider -rfs python/tests \
            --zeldtu-build "$build" ) >"$dir/python.log" 2>&1 &
        py_pid=$!
    fi
    run_and_wait "$@" ctest --test-dir "$build" -j "${ZELDTU_STRESS_JOBS:-$(tests_at_once "$("$@" nproc)")}" -R "$tests" --timeout 300 \
        --output-on-failure >"$dir/ctest.log" 2>&1
    cp "$build/Testing/Temporary/LastTest.log" "$dir/LastTest.log" 2>/dev/null
    failed=""
    if [ -s "$build/Testing/Temporary/LastTestsFailed.log" ] && grep -q 'tests failed out of' "$dir/ctest.log" &&
            ! grep -q '^100% tests passed' "$dir/ctest.log"; then
        failed=$(cut -d: -f2 "$build/Testing/Temporary/LastTestsFailed.log")
    fi
    [ -z "$py_pid" ] || wait "$py_pid" || failed="$failed python"
    stolen=$(($(steal_ticks "$round_cpus") - steal_before))
    steal_total=$((steal_total + stolen))
    took="the host took $(ticks_as_seconds "$stolen") of its CPUs' time"
    # The checks the machine spoiled, which say so and are skipped.
    unjudged=$({ sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1 skipped/p' "$dir/ctest.log"
                 grep -h 'not judged: ' "$dir/LastTest.log" 2>/dev/null | grep -v '^tools ('
                 grep -h '^SKIPPED.*not judged' "$dir/python.log" 2>/dev/null; } | sed 's/^/   not judged: /')
    [ -z "$unjudged" ] || not_judged_rounds=$((not_judged_rounds + 1))
    if [ -z "$failed" ]; then
        echo "round $n ($kind): held ($took)"
        [ -z "$unjudged" ] || echo "$unjudged"
        return 0
    fi
    echo "round $n ($kind): failed ($took):"
    [ -z "$unjudged" ] || echo "$unjudged"
    for t in $failed; do
        if [ "$t" = python ]; then
            grep -E '^(FAILED|ERROR) ' "$dir/python.log" | sed 's/^/   python: /'
        else
            echo "   $t: $(sed -n "s/.* $t \.*\**\([A-Za-z][A-Za-z ]*\) *[0-9.]* sec\$/\1/p" "$dir/ctest.log" | head -n 1)"
            why_ctest "$dir/LastTest.log" "$t"
            keep_work_of "$t" "$dir"
        fi
    done
    echo "$n $kind" >>"$out/failed-rounds"
    return 1
}

echo "stress: $rounds rounds beside $hogs CPU hogs, then $pinned pinned to cores $cores with a hog on each" \
    "(checks: $tests${python:+; and the Python suite}); logs in $out"
held=0 held_pinned=0 steal_total=0 not_judged_rounds=0
hog "$hogs"
for i in $(seq 1 "$rounds"); do
    round "$i" hogs "" && held=$((held + 1))
done
steal_hogs=$steal_total steal_total=0 not_judged_hogs=$not_judged_rounds not_judged_rounds=0
stop_hogs
hog 1 "${cores%%,*}"
hog 1 "${cores#*,}"
for i in $(seq 1 "$pinned"); do
    round "$i" pinned "$cores" taskset -c "$cores" && held_pinned=$((held_pinned + 1))
done
stop_hogs
echo "stress: $held of $rounds rounds held beside $hogs CPU hogs ($not_judged_hogs with a check not judged; the host took" \
    "$(ticks_as_seconds "$steal_hogs") of the CPUs' time); $held_pinned of $pinned pinned to cores $cores ($not_judged_rounds with" \
    "a check not judged; the host took $(ticks_as_seconds "$steal_total") of theirs) (load now $(cut -d' ' -f1-3 /proc/loadavg)); logs in $out"
