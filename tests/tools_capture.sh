#!/bin/sh
# SPDX-License-Identifier: MIT
# Captures written by the tap, read by tshark with the dissector, and played
# back by the simulator.  These need libpcap in the tools (ctest defines them
# only there) and tshark on the machine: without it they are skipped (status
# 77), said.  ZELDTU_DISSECTOR is the dissector's path.
# usage: tools_capture.sh SIM CAT SPY WORKDIR [EMULATOR ARGS...]
# ZELDTU_TOOLS_CHECK names the checks to run (default: all of them, as listed
# on the checks= line, which the build reads too).
set -u
checks="capture_session replay_session replay_probes replay_trimmed capture_live capture_bad_input capture_pipe_closed capture_unplugs capture_unread capture_line_gone"
# Whole round trips, run once more after a failure beside a stall a tool said.
rerun_on_stall="capture_session replay_session capture_pipe_closed capture_unplugs"
. "$(dirname "$0")/tools_lib.sh"
tools_checks "$@"

need_tshark() {
    command -v tshark >/dev/null 2>&1 && return 0
    echo "skipped: the capture checks read captures with tshark, which is not installed"
    exit 77
}

# The records of capture $1 that went way $2 (bit 0 of the direction byte,
# 0 or 1), each in hex as tshark itself reads it: no dissector, the
# record's bytes after the direction byte.
records_of() {
    tshark -r "$1" -T fields -e data.data 2>/dev/null |
        awk -v way="$2" '(index("0123456789abcdef", substr($0, 2, 1)) - 1) % 2 == way { print substr($0, 3) }'
}

hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# How many bytes the records of capture $1 that went way $2 hold, and how
# many the spy's summary says it relayed way $1 (app>dtu, dtu>app).
recorded_bytes() { echo $(( $(records_of "$1" "$2" | tr -d '\n' | wc -c) / 2 )); }

relayed_bytes() { sed -n "s/^  $1: .*, \([0-9]*\) bytes$/\1/p" "$work/spy.err"; }

# The payloads of the DTU's data frames in capture $1 that the application
# read: each session (from a start-up's restart) less its last records, as
# many as hold the bytes the spy's events (file $2) say were still unread
# when the application's terminal hung up with the DTU's device (a frame
# partly read is dropped by the library).
read_by_app() {
    tshark_z -r "$1" -Y 'zeldtu.dir == 1 || (zeldtu.dir == 0 && zeldtu.cmd == 7)' -T fields \
        -e zeldtu.dir -e zeldtu.cmd -e frame.len -e zeldtu.payload |
        awk -F '\t' '
            FNR == NR {
                if ($0 ~ /^{"event":"unplug",/ && match($0, /"unread":[0-9]+/)) unread[++h] = substr($0, RSTART + 9, RLENGTH - 9)
                next
            }
            $1 == 0 { s++; next }
            { n[s]++; size[s, n[s]] = $3 - 1; payload[s, n[s]] = ($2 == "0x01" ? $4 : "") }
            END {
                for (i = 1; i <= s; i++) {
                    k = n[i]
                    for (left = unread[i] + 0; left > 0 && k > 0; k--) left -= size[i, k]
                    for (j = 1; j <= k; j++) printf "%s", payload[i, j]
                }
            }' "$2" -
}

# The spy's summary line for way $1 (app>dtu, dtu>app) without its byte
# count, and as the dissector counts the capture $2.
summary_frames() { sed -n "s/^  $1: \(.*\), [0-9]* bytes$/\1/p" "$work/spy.err"; }

dissector_frames() {
    tshark_z -r "$2" -Y "zeldtu.dir == $3 && !zeldtu.fault" -T fields -e zeldtu.cmd | awk '
        BEGIN { name["0x01"] = "data"; name["0x03"] = "config"; name["0x04"] = "keep-alive"; name["0x05"] = "probe"; name["0x07"] = "restart" }
        { n[$1]++; total++ }
        END {
            by = ""
            for (c = 0; c < 256; c++) {
                k = sprintf("0x%02x", c)
                if (!(k in n)) continue
                by = by (by == "" ? "" : ", ") (k in name ? name[k] : sprintf("command 0x%02X", c)) " " n[k]
            }
            printf "%d frames%s\n", total, by == "" ? "" : " (" by ")"
        }'
}

# The faults that own bytes, by name, as the summary lists them and as the
# dissector counts them.
byte_faults='bad check byte|cut short|rejected command|stray bytes'
summary_faults() { sed -n 's/^  faults: //p' "$work/spy.err" | tr ',' '\n' | sed 's/^ //' | grep -E "^($byte_faults) " | tr '\n' ','; }

dissector_faults() {
    tshark_z -r "$1" -T fields -e zeldtu.fault | tr ',' '\n' | grep -v '^$' | sort | uniq -c |
        awk '{ n = $1; $1 = ""; sub(/^ /, ""); printf "%s %d,", $0, n }'
}

# The session of the capture checks: data through the tap to a DTU that
# splits its frames, puts noise before them, answers probes late and sends
# 12 empty frames; then
# the application's own faults, written onto the tap: a header with a bad
# check byte and one with a rejected command, each before a keep-alive, a
# header a keep-alive begins inside (its check byte is the keep-alive's
# third), and a frame cut short.
capture_session() {
    timeout 120 $emu "$cat" --keepalive 0 --word1 50 --word2 200 "$tap" <"$1" >"$work/cat.out" 2>"$work/cat.err"
    rc=$?
    [ "$rc" -eq 0 ] || fail "capture: client exited $rc: $(cat "$work/cat.err")"
}

# Records of a start-up, in hex, the direction byte first.
restart='00 55 ff aa 07 01 00 00 00' dog='00 55 ff aa 04 01 00 00 00'
probe='00 55 ff aa 05 01 00 00 00' answer='01 55 ff aa 05 01 01 00 01 01'
config="00 $config_frame"

# A start-up in which the DTU answered the third probe only, half a second
# late: the library reads it with the fourth try and finds it at the look
# after it (half a second either way for a busy machine).
third_probe_capture() {
    pcap_header 147
    pcap_record 1000 0 $restart
    for s in 1002 1003 1004 1005; do
        pcap_record $s 0 $dog
        pcap_record $s 100 $probe
        [ $s = 1004 ] && pcap_record $s 500100 $answer
    done
    pcap_record 1006 200 $config
}

# The start-up's frames in order, as the spy's timeline or the dissector says them.
startup_order() { sed -n 's/^.*\(app>dtu\|dtu>app\) \(restart\|probe answer\|probe\|config\).*/\1 \2/p' | tr '\n' ,; }

# The spy's timeline (--raw) has at least $1 reads from the DTU.
raw_reads_at_least() { [ "$(grep -c 'dtu>app raw' "$work/spy.err")" -ge "$1" ]; }

check_capture_session() {
    need_tshark
    # 8 KiB: 33 data frames each way, the echo in pieces of one to three
    # bytes a millisecond apart for some 4 s, in which a machine that
    # stops every process for the DTU's quiet time breaks a frame.
    head -c 8192 /dev/urandom >"$work/random.bin"
    # Probes answered 300 ms late: the start-up's reads then find each
    # answer at the same try whatever the machine's load, here and replayed.
    start_sim --noise --split --empty 12 --delay 300 && start_spy --pcap "$work/line.pcap" && {
        capture_session "$work/random.bin"
        cmp -s "$work/random.bin" "$work/cat.out" || fail "capture: the data did not come back whole"
        printf '\125\377\252\001\001\020\000\021\125\377\252\004\001\000\000\000' >"$tap"
        printf '\022\125\377\252\011\064\125\377\252\004\001\000\000\000' >"$tap"
        printf '\022\125\377\252\001\001\125\377\252\004\001\000\000\000' >"$tap"
        printf '\125\377\252\001\001\020\000\020abc' >"$tap"
        wait_for_line "$work/spy.err" 'app>dtu FAULT cut short' || fail "capture: the frame cut short was not seen"
        stop_spy
        stop_sim
        cap=$work/line.pcap
        # Joined, the records of each way are the bytes relayed that way: as
        # many as the spy counted, with the application's data and the DTU's
        # echoes in their data frames; and counted by the dissector as the spy
        # counted.
        for way in 0:app:dtu 1:dtu:app; do
            d=${way%%:*} label=$(echo "${way#*:}" | tr : '>')
            recorded=$(recorded_bytes "$cap" "$d") relayed=$(relayed_bytes "$label")
            [ "$recorded" = "$relayed" ] || fail "capture: $label: the records hold $recorded bytes, $relayed were relayed"
            [ "$(dissector_frames "$label" "$cap" "$d")" = "$(summary_frames "$label")" ] ||
                fail "capture: $label: the dissector counts $(dissector_frames "$label" "$cap" "$d"), the spy $(summary_frames "$label")"
        done
        [ "$(tshark_z -r "$cap" -Y 'zeldtu.dir == 0 && zeldtu.cmd == 1 && !zeldtu.fault' -T fields -e zeldtu.payload | tr -d '\n')" = \
          "$(hex_of "$work/random.bin")" ] || fail "capture: the application's data frames do not hold its input"
        [ "$(tshark_z -r "$cap" -Y 'zeldtu.dir == 1 && zeldtu.cmd == 1' -T fields -e zeldtu.payload | tr -d '\n')" = \
          "$(hex_of "$work/cat.out")" ] || fail "capture: the DTU's data frames do not hold what the client received"
        [ "$(dissector_faults "$cap")" = "$(summary_faults)" ] ||
            fail "capture: faults: the dissector counts $(dissector_faults "$cap"), the spy $(summary_faults)"
        summary_faults | grep -q 'bad check byte 2,cut short 1,rejected command 1,stray bytes [0-9]*,' ||
            fail "capture: the injected faults are not all in the summary: $(summary_faults)"
        # The configuration decoded, the faults named, and every record said
        # as the timeline says it.
        [ "$(tshark_z -r "$cap" -Y 'zeldtu.cmd == 3' -T fields -e zeldtu.config.baud -e zeldtu.config.data_bits \
              -e zeldtu.config.parity -e zeldtu.config.stop_bits -e zeldtu.config.word1 -e zeldtu.config.word2 | tr '\t' ' ')" = \
          "115200 3 0 0 50 200" ] || fail "capture: the configuration is not decoded"
        # The wrong check byte of the application's first bad header, as a field.
        [ "$(tshark_z -r "$cap" -Y 'zeldtu.dir == 0 && zeldtu.checksum.status == "Bad"' -T fields -e zeldtu.checksum)" = 0x11 ] ||
            fail "capture: the wrong check byte is not a zeldtu.checksum whose status is Bad"
        tshark_z -r "$cap" -V | sed -n 's/^    Fault: //p' >"$work/expert.txt"
        for said in 'bad check byte: header 8 bytes: 55 FF AA 01 01 10 00 11, 11 where 10 belongs' \
                    'rejected command: 0x09 after 55 FF AA' 'cut short: header 8 bytes: 55 FF AA 01 01 10 00 10, 3 of 16 payload bytes' \
                    'stray bytes: 6 bytes: 12 55 FF AA 09 34'; do
            grep -qF "$said" "$work/expert.txt" || fail "capture: not among the expert information: $said"
        done
        # The one difference: the dissector cannot show a check byte that is in
        # the next record.
        timeline_records "$work/spy.err" | sed 's/header 8 bytes: 55 FF AA 01 01 55 FF AA, AA where 54 belongs/header 5 bytes: 55 FF AA 01 01, its check byte in the next record/' \
            >"$work/timeline.txt"
        tshark_z -r "$cap" -T fields -e _ws.col.Info >"$work/info.txt"
        cmp -s "$work/timeline.txt" "$work/info.txt" ||
            fail "capture: the Info column and the timeline differ: $(diff "$work/timeline.txt" "$work/info.txt" | head -n 6)"
    }
}

# The capture check's session played back: the DTU's records again, byte
# for byte and in order, and the client's output the same.
check_replay_session() {
    need_tshark
    first=$work/../tools-capture_session
    [ -s "$first/line.pcap" ] || { fail "replay: no capture from the capture check in $first"; return; }
    [ ! -e "$first/not-judged" ] || { not_judged "the capture check whose capture it replays was not judged"; return; }
    start_sim --events "$work/events" --replay "$first/line.pcap" && start_spy --pcap "$work/line.pcap" && {
        capture_session "$first/random.bin"
        stop_spy
        stop_sim
        said=$(dtu_got_what_went_out "$work/events" "$first/random.bin" "$work/cat.err" 2>&1) || fail "replay: $said"
        cmp -s "$first/cat.out" "$work/cat.out" || fail "replay: the client's output differs from the captured session's"
        records_of "$first/line.pcap" 1 >"$work/dtu.first"
        records_of "$work/line.pcap" 1 >"$work/dtu.again"
        [ -s "$work/dtu.first" ] && cmp -s "$work/dtu.first" "$work/dtu.again" ||
            fail "replay: the DTU's records differ: $(diff "$work/dtu.first" "$work/dtu.again" | head -n 4)"
        grep -q '^dtu: replay: played out: ' "$work/sim.err" || fail "replay: not played out: $(grep replay: "$work/sim.err" | tail -n 3)"
    }
}

check_replay_probes() {
    need_tshark
    third_probe_capture >"$work/third.pcap"
    start_sim --replay "$work/third.pcap" && start_spy && {
        timeout 60 $emu "$cat" --keepalive 0 --linger 0 "$tap" </dev/null >/dev/null 2>"$work/cat.err"
        rc=$?
        stop_spy
        stop_sim
        [ "$rc" -eq 0 ] || fail "replayed start-up: client exited $rc: $(cat "$work/cat.err")"
        captured=$(tshark_z -r "$work/third.pcap" -T fields -e _ws.col.Info | startup_order)
        [ "$captured" = "app>dtu restart,app>dtu probe,app>dtu probe,app>dtu probe,dtu>app probe answer,app>dtu probe,app>dtu config," ] ||
            fail "the hand-made capture reads as $captured"
        [ "$(startup_order <"$work/spy.err")" = "$captured" ] || fail "replayed start-up: $(startup_order <"$work/spy.err")"
    }
    # Played out, with --then-echo the simulator answers as without a capture.
    start_sim --replay "$work/third.pcap" --then-echo && {
        printf 'after' | timeout 60 $emu "$cat" --keepalive 0 "$line" >"$work/cat.out" 2>"$work/cat.err"
        stop_sim
        [ "$(cat "$work/cat.out")" = after ] && grep -q '^dtu: replay: echoing from now on$' "$work/sim.err" ||
            fail "--then-echo: got '$(cat "$work/cat.out")': $(grep replay: "$work/sim.err" | tail -n 2)"
    }
}

# A capture trimmed of its opening restart (the tap started late) plays from
# its first start-up: the client's restart is tied to its start, not to the
# restart the library sent later in the session (after a run of empty data
# frames), and the client gets through as with the whole capture.
check_replay_trimmed() {
    { third_probe_capture; pcap_record 1010 0 $restart; } >"$work/whole.pcap"
    # The file header, then every record after the restart's (16 + 9 bytes).
    { head -c 24 "$work/whole.pcap"; tail -c +50 "$work/whole.pcap"; } >"$work/trimmed.pcap"
    for c in whole trimmed; do
        start_sim --replay "$work/$c.pcap" --then-echo && {
            printf 'after' | timeout 60 $emu "$cat" --keepalive 0 "$line" >"$work/$c.out" 2>"$work/cat.err"
            rc=$?
            stop_sim
            [ "$rc" -eq 0 ] && [ "$(cat "$work/$c.out")" = after ] ||
                fail "replay of the $c capture: client exited $rc, got '$(cat "$work/$c.out")': $(grep replay: "$work/sim.err" | tail -n 3)"
            [ "$c" = whole ] || grep -q '^dtu: replay: <- restart #1: tied to the start of the capture, which has no restart before its first probe$' \
                "$work/sim.err" || fail "trimmed replay: the restart not tied to the start: $(grep replay: "$work/sim.err" | head -n 3)"
        }
    done
}

# A capture piped live into tshark is decoded while the session runs.
check_capture_live() {
    need_tshark
    start_sim && {
        ( $emu "$spy" --die-with-parent --pcap - "$line" 2>"$work/spy.err" & echo $! >"$work/spy.pid"; wait $!; echo $? >"$work/spy.rc" ) |
            tshark -l -r - -X "lua_script:${ZELDTU_DISSECTOR:-}" >"$work/live.txt" 2>"$work/tshark.err" &
        pipeline=$!
        tap=$(first_line "$work/spy.err")
        rm -f "$work/in" && mkfifo "$work/in"
        sleep 60 >"$work/in" &
        holder=$!
        $emu "$cat" --keepalive 0 --linger 0 "$tap" <"$work/in" >"$work/cat.out" 2>"$work/cat.err" &
        client=$!
        wait_for_line "$work/live.txt" 'app>dtu config: baud 115200' || fail "live capture: the start-up not decoded: $(cat "$work/tshark.err")"
        printf 'live' >"$work/in"
        wait_for_line "$work/live.txt" 'dtu>app data 4 bytes: 6C 69 76 65 "live"' || fail "live capture: the echo not decoded while the client runs"
        kill -0 "$client" 2>/dev/null || fail "live capture: the client had ended"
        kill "$holder"
        wait "$client"
        kill -TERM "$(cat "$work/spy.pid")"
        wait "$pipeline"
        [ "$(cat "$work/spy.rc")" = 0 ] || fail "live capture: spy exited $(cat "$work/spy.rc")"
        stop_sim
    }
}

# Captures that cannot be replayed are refused before the line is opened;
# one that cannot be written from the start ends the spy.
check_capture_bad_input() {
    need_tshark
    third_probe_capture >"$work/good.pcap"
    head -c $(( $(wc -c <"$work/good.pcap") - 3 )) "$work/good.pcap" >"$work/truncated.pcap"
    { pcap_header 1; pcap_record 1000 0 $restart; } >"$work/ethernet.pcap"
    { pcap_header 147; pcap_record 1000 0 $restart; pcap_record 1002 0 $probe; } >"$work/application.pcap"
    { pcap_header 147; pcap_record 1000 0 $restart; pcap_record 1002 0 01; } >"$work/bare.pcap"
    { pcap_header 147; pcap_record 1000 0 $restart; pcap_record 1002 0 0e 41; } >"$work/reserved.pcap"
    for bad in truncated.pcap:'truncated dump file' ethernet.pcap:'link type EN10MB (1), not USER0 (147)' \
               missing.pcap:'No such file or directory' \
               application.pcap:"no record of the DTU's among its 2 records: nothing to play" \
               bare.pcap:'record 2 holds a direction byte only, no bytes' \
               reserved.pcap:'record 2 has an unknown direction byte 14'; do
        f=$work/${bad%%:*}
        $emu "$sim" --replay "$f" >"$work/bad.out" 2>"$work/bad.err"
        rc=$?
        [ "$rc" -eq 2 ] && grep -qF "zeldtu-sim: --replay $f: ${bad#*:}" "$work/bad.err" && [ ! -s "$work/bad.out" ] ||
            fail "bad capture ${bad%%:*}: exit $rc, output '$(cat "$work/bad.out")': $(cat "$work/bad.err")"
    done
    $emu "$sim" --replay "$work/good.pcap" --noise >/dev/null 2>"$work/bad.err"
    [ $? -eq 2 ] || fail "--replay with --noise must give 2"
    start_sim && {
        $emu "$spy" --pcap /dev/full "$line" >"$work/full.out" 2>"$work/full.err"
        rc=$?
        [ "$rc" -eq 1 ] && grep -q '^zeldtu-spy: capture /dev/full: No space left on device$' "$work/full.err" ||
            fail "capture to a full disk: exit $rc: $(cat "$work/full.err")"
        stop_sim
    }
}

# A capture reader that goes away (Wireshark closed) ends the capture, not
# the relay: said at once, the client's round trip goes on byte for byte,
# and the spy exits 1 at the end.
check_capture_pipe_closed() {
    head -c 32768 /dev/urandom >"$work/random.bin"
    start_sim && {
        ( $emu "$spy" --die-with-parent --pcap - "$line" 2>"$work/spy.err" & echo $! >"$work/spy.pid"; wait $!; echo $? >"$work/spy.rc" ) |
            head -c 2000 >"$work/head.pcap" &
        pipeline=$!
        tap=$(first_line "$work/spy.err")
        timeout 60 $emu "$cat" "$tap" <"$work/random.bin" >"$work/cat.out" 2>"$work/cat.err"
        rc=$?
        [ "$rc" -eq 0 ] && cmp -s "$work/random.bin" "$work/cat.out" ||
            fail "closed capture pipe: client exited $rc, $(wc -c <"$work/cat.out") of 32768 bytes back: $(cat "$work/cat.err")"
        wait_for_line "$work/spy.err" 'the capture has ended (Broken pipe); the relay goes on without it' ||
            fail "closed capture pipe: not on the timeline: $(grep -i capture "$work/spy.err")"
        kill -TERM "$(cat "$work/spy.pid")"
        wait "$pipeline"
        [ "$(cat "$work/spy.rc")" = 1 ] && grep -q '^zeldtu-spy: capture -: Broken pipe$' "$work/spy.err" &&
            grep -q '^zeldtu-spy: the capture has ended; the relay goes on without it$' "$work/spy.err" ||
            fail "closed capture pipe: exit $(cat "$work/spy.rc"): $(grep '^zeldtu-spy' "$work/spy.err")"
        grep -q '^summary after ' "$work/spy.err" || fail "closed capture pipe: no summary at the end"
        stop_sim
    }
}

# The spy between a DTU unplugged twice (the simulator's --link, --unplug)
# and a client that reconnects (--reconnect) to the spy's own --link: the
# spy hangs up the client's terminal each time, waits for the DTU's device,
# and offers a new terminal under the same link; the timeline says each
# unplug, the capture holds each new start-up, and what it holds each way
# is what each end got.
check_capture_unplugs() {
    need_tshark
    head -c 98304 /dev/urandom >"$work/random.bin"
    start_sim --events "$work/events" --link "$work/dtu" --unplug 6,1.5 --unplug 13,1.5 &&
        start_tool spy "$spy" --die-with-parent --events "$work/spy.events" --link "$work/app" --pcap "$work/line.pcap" "$work/dtu" && {
        spy_pid=$pid
        timeout 120 $emu "$cat" --reconnect "$work/app" <"$work/random.bin" >"$work/cat.out" 2>"$work/cat.err"
        rc=$?
        stop_spy
        stop_sim
        [ "$rc" -eq 0 ] || fail "unplugs: client exited $rc: $(tail -n 5 "$work/cat.err")"
        [ "$(grep -c 'back after [0-9]* s, starting up again$' "$work/cat.err")" -eq 2 ] ||
            fail "unplugs: the client did not come back twice: $(grep -v 'waiting for the device to come back:' "$work/cat.err")"
        [ "$(grep -c "^{\"event\":\"unplug\",.*\"device\":\"$work/dtu\"" "$work/spy.events")" -eq 2 ] &&
            [ "$(grep -c "^{\"event\":\"replug\",.*\"device\":\"$work/dtu\",\"terminal\":\"/dev/" "$work/spy.events")" -eq 2 ] &&
            [ "$(grep -c " the DTU's device is gone: the application's terminal hung up; waiting for $work/dtu\$" "$work/spy.err")" -eq 2 ] ||
            fail "unplugs: not both in the spy's events and on its timeline: $(grep -E 'unplug|replug' "$work/spy.events")"
        [ "$(grep -c '^{"event":"unplug",.*,"unread":[0-9]*}$' "$work/events")" -eq 2 ] ||
            fail "unplugs: the DTU's unplug events do not say what reached its terminal unread: $(grep '"unplug"' "$work/events")"
        [ ! -e "$work/app" ] || fail "unplugs: the spy's link is left behind"
        cap=$work/line.pcap
        [ "$(tshark_z -r "$cap" -Y 'zeldtu.dir == 0 && zeldtu.cmd == 7' -T fields -e frame.number | wc -l)" -eq 3 ] ||
            fail "unplugs: the capture does not hold three start-ups"
        for way in 0:app:dtu 1:dtu:app; do
            d=${way%%:*} label=$(echo "${way#*:}" | tr : '>')
            recorded=$(recorded_bytes "$cap" "$d") relayed=$(relayed_bytes "$label")
            [ "$recorded" = "$relayed" ] || fail "unplugs: $label: the records hold $recorded bytes, $relayed were relayed"
        done
        [ "$(read_by_app "$cap" "$work/spy.events")" = "$(hex_of "$work/cat.out")" ] ||
            fail "unplugs: the DTU's data frames in the capture, less those said unread at each hang-up, are not what the client received"
        # What reached the DTU's terminal and the DTU had not read when it was
        # unplugged is lost with it, as in a UART's buffer: a frame at most
        # for each half frame the DTU says it gave up.
        to_dtu=$(tshark_z -r "$cap" -Y 'zeldtu.dir == 0 && zeldtu.cmd == 1 && !zeldtu.fault' -T fields -e zeldtu.len | awk '{ n += $1 } END { print n + 0 }')
        lost=$((to_dtu - $(data_received))) given_up=$(grep -c '^dtu: FAULT cut short: half frame of ' "$work/sim.err")
        [ "$lost" -ge 0 ] && [ "$lost" -le $((250 * given_up)) ] ||
            fail "unplugs: the capture holds $to_dtu bytes of data to the DTU, the DTU got $(data_received), $given_up half frames given up"
        said=$(dtu_got_what_went_out "$work/events" "$work/random.bin" "$work/cat.err" "$work/spy.events" 2>&1) ||
            fail "unplugs: $said"
    }
}

# An application that reads nothing while the DTU sends, and the spy is
# stopped: the capture holds the bytes that reached the application's
# terminal, not those still queued in the spy, which the summary counts
# apart; the tap says what the application left unread in its terminal.
check_capture_unread() {
    need_tshark
    start_sim --quiet --send "$(head -c 120000 /dev/zero | tr '\0' 'q')" && start_spy --raw --pcap "$work/line.pcap" && {
        hex_bytes $config_frame >"$tap"
        read_full() { [ "$(sed -n 's/^ *[0-9.]* dtu>app raw \([0-9]*\) bytes\{0,1\}:.*/\1/p' "$work/spy.err" | awk '{ n += $1 } END { print n + 0 }')" -gt 65536 ]; }
        wait_until read_full || fail "unread: the spy's queue never filled"
        stop_spy
        stop_sim
        recorded=$(recorded_bytes "$work/line.pcap" 1) relayed=$(relayed_bytes 'dtu>app')
        left=$(sed -n 's/^  dtu>app: \([0-9]*\) bytes read and never passed on$/\1/p' "$work/spy.err")
        unread=$(sed -n 's/^ *[0-9.]* \([0-9]*\) bytes passed on were still unread in the application.s terminal at the stop$/\1/p' "$work/spy.err")
        [ "$recorded" = "$relayed" ] && [ -n "$left" ] && [ "$left" -gt 0 ] && [ -n "$unread" ] && [ "$unread" -le "$relayed" ] ||
            fail "unread: the records hold $recorded bytes, ${relayed:-no} passed on, ${left:-none} said never passed on, ${unread:-none} unread"
    }
}

# The DTU's line goes away in the middle of a frame: the tap says so and
# ends with 1, and its capture still holds every byte it relayed, the half
# frame last.
check_capture_line_gone() {
    need_tshark
    start_sim --split --send "$(head -c 2000 /dev/zero | tr '\0' 'q')" && start_spy --raw --pcap "$work/line.pcap" && {
        hex_bytes $config_frame >"$tap"
        # Eight reads, each a piece of one to three bytes: the header is whole.
        wait_until raw_reads_at_least 8
        kill -KILL "$sim_pid"
        wait "$sim_pid" 2>/dev/null
        wait "$spy_pid"
        rc=$?
        [ "$rc" -eq 1 ] && grep -q 'dtu>app the line is gone' "$work/spy.err" ||
            fail "line gone: spy exited $rc: $(tail -n 3 "$work/spy.err")"
        recorded=$(recorded_bytes "$work/line.pcap" 1) relayed=$(relayed_bytes 'dtu>app')
        [ -n "$relayed" ] && [ "$relayed" -gt 0 ] && [ "$recorded" = "$relayed" ] ||
            fail "line gone: the records hold $recorded bytes, ${relayed:-none} were relayed"
        grep -q 'dtu>app FAULT cut short: header 8 bytes: 55 FF AA 01 01 D0 07 D7, ' "$work/spy.err" ||
            fail "line gone: the half frame not told: $(grep FAULT "$work/spy.err")"
    }
}

run_checks "$checks"
