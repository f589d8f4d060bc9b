#!/bin/sh
# SPDX-License-Identifier: MIT
# The tools' and the capture checks on a busy machine: RUNS runs of every
# check, AT_ONCE runs at a time, all pinned to two cores with two busy loops
# on the same cores.  Prints each run's failures and how many runs held.
# usage: tools_stress.sh BUILD-DIR [RUNS [AT_ONCE]]
set -u
build=$(cd "$1" && pwd) runs=${2:-10} at_once=${3:-4}
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d /tmp/tools_stress.XXXXXX)
cores=0,1
loops=""
for _ in 1 2; do
    taskset -c "$cores" sh -c 'while :; do :; done' &
    loops="$loops $!"
done
trap 'kill $loops 2>/dev/null' EXIT

checks_of() { sed -n 's/^checks="\(.*\)"$/\1/p' "$src/tests/tools_$1.sh"; }

# One run: every check in turn, each in a directory of its own as ctest gives it.
one_run() {
    dir=$out/run$1
    mkdir -p "$dir"
    for subject in client sim tap capture; do
        for c in $(checks_of "$subject"); do
            ZELDTU_TOOLS_CHECK=$c ZELDTU_DISSECTOR=$src/tools/wireshark/zeldtu.lua taskset -c "$cores" \
                "$src/tests/tools_$subject.sh" "$build/tools/zeldtu-sim" "$build/tools/zeldtu-cat" "$build/tools/zeldtu-spy" \
                "$dir/tools-$c" >"$dir/$c.log" 2>&1
            rc=$?
            [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || echo "$c" >>"$dir/failed"
        done
    done
}

n=0
while [ "$n" -lt "$runs" ]; do
    pids=""
    for _ in $(seq 1 "$at_once"); do
        [ "$n" -lt "$runs" ] || break
        n=$((n + 1))
        one_run "$n" &
        pids="$pids $!"
    done
    wait $pids
done
held=0
for i in $(seq 1 "$runs"); do
    if [ -s "$out/run$i/failed" ]; then
        echo "run $i: failed: $(tr '\n' ' ' <"$out/run$i/failed")"
    else
        held=$((held + 1))
    fi
done
echo "$held of $runs runs held ($at_once at a time, pinned to cores $cores with two busy loops); logs in $out"
