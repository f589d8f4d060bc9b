#!/bin/sh
# SPDX-License-Identifier: MIT
# Wireshark's capture interface "DTU tap", headless: tshark lists it (the
# extcap folder given by WIRESHARK_EXTCAP_DIR), and a capture through it
# from the simulator is decoded while the client runs, the client on the
# application's path the interface's settings name; when tshark stops, the
# tap stops and the path is gone.  Wireshark runs no extcap folder from the
# environment as root, so as root the check runs as nobody.
# usage: extcap_test.sh SIM CAT SPY EXTCAP-FOLDER DISSECTOR WORKDIR
set -u
sim=$1 cat=$2 spy=$3 extcap=$4 dissector=$5 work=$6
. "$(dirname "$0")/../tools_lib.sh"
need tshark
if [ "$(id -u)" = 0 ] && [ -z "${ZELDTU_AS_NOBODY:-}" ]; then
    need setpriv
    rm -rf "$work" && mkdir -p "$work" && chown 65534:65534 "$work" || exit 1
    exec setpriv --reuid=65534 --regid=65534 --clear-groups env ZELDTU_AS_NOBODY=1 "$0" "$@"
fi
[ -n "${ZELDTU_AS_NOBODY:-}" ] || { rm -rf "$work" && mkdir -p "$work" || exit 1; }
export HOME=$work WIRESHARK_EXTCAP_DIR=$extcap ZELDTU_SPY=$spy
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null; done' EXIT

tshark -D 2>/dev/null | grep -q '^[0-9]*\. zeldtu (DTU tap)$' || fail "tshark -D does not list the DTU tap: $(tshark -D 2>&1 | tail -n 3)"
tshark -i zeldtu -L 2>/dev/null | grep -q 'USER0' || fail "the DTU tap's link type: $(tshark -i zeldtu -L 2>&1)"

"$sim" --die-with-parent --quiet >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
pids="$sim_pid"
line=$(first_line "$work/sim.out")
[ -n "$line" ] || { fail "the simulator printed no path: $(cat "$work/sim.err")"; finish extcap; }
app=$work/dtu
tshark -l -i zeldtu -o "extcap.zeldtu.device:$line" -o "extcap.zeldtu.link:$app" -o "extcap.zeldtu.timeline:$work/timeline" \
    -X "lua_script:$dissector" >"$work/live.txt" 2>"$work/tshark.err" &
tshark_pid=$!
pids="$pids $tshark_pid"
wait_until [ -c "$app" ] || { fail "no terminal at $app: $(cat "$work/tshark.err" "$work/timeline")"; finish extcap; }

rm -f "$work/in" && mkfifo "$work/in"
sleep 60 >"$work/in" &
holder=$!
pids="$pids $holder"
"$cat" --keepalive 0 --linger 0 "$app" <"$work/in" >"$work/cat.out" 2>"$work/cat.err" &
client=$!
# The client's start-up takes 4 s of the DTU's time: a minute for a busy machine.
patience=1200 wait_for_line "$work/live.txt" 'app>dtu config: baud 115200' || fail "the start-up not decoded: $(cat "$work/tshark.err")"
printf 'live' >"$work/in"
wait_for_line "$work/live.txt" 'dtu>app data 4 bytes: 6C 69 76 65 "live"' || fail "the echo not decoded while the client runs"
kill -0 "$client" 2>/dev/null || fail "the client had ended"
kill "$holder"
wait "$client" || fail "the client exited $?: $(cat "$work/cat.err")"

kill -TERM "$tshark_pid"
wait "$tshark_pid"
wait_until grep -q '^summary after' "$work/timeline" || fail "the tap did not stop: $(tail -n 3 "$work/timeline")"
[ -e "$app" ] && fail "$app is still there"
grep -q '^  dtu>app: .*data 1' "$work/timeline" || fail "the tap's summary: $(tail -n 4 "$work/timeline")"
kill "$sim_pid"
finish extcap
