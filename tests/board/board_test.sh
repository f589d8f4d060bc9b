#!/bin/sh
# SPDX-License-Identifier: MIT
# The board as it is: boots Debian's Malta kernel for mipsel under
# qemu-system-mipsel with the board builds in an initramfs, and runs the
# board's checks there, on the guest's own 8250 UART driver.  The UART's far
# end (the guest's ttyS2, the memory-mapped one) is a host pseudo-terminal, on
# which the host's zeldtu-sim plays the DTU.  The guest powers off by itself;
# every step has a time limit, and a hung guest fails the suite.
#
# usage: board_test.sh HOST_BUILD MIPSEL_BUILD MUSL_BUILD DEBS_ROOT WORK
#
# The emulator's frozen timer: QEMU's MIPS Count/Compare timer can lose a
# race between its vCPU thread and its main loop and leave the guest's next
# timer interrupt a whole wrap of the Count register away (2^32 steps of
# 6 ns, 25.77 s).  The guest is halted that long and its clock loses the time
# too, so the library in it sees no gap, but the DTU on the host gives up any
# frame that was half way through.  The emulator runs pinned to one host CPU,
# so that its two threads never run at once and the race needs a preemption
# at the wrong instant, which is rare; a freeze that still happens is named
# (the host's clock against the guest's uptime), and a run that failed with a
# freeze is run once more.  A run that fails without a freeze fails the
# suite, and so does a freeze on the second run.
#
# What this does not show: the emulated UART does not pace at its baud rate,
# and the host cannot drive CTS through a pseudo-terminal, so pacing and flow
# control are shown by the other suites, not here.
set -u
host=$1 mipsel=$2 musl=$3 debs=$4 work=$5
tests="link_test short_write_test faults_test startup_test c_header_test cxx_header_test c_interface_test"
limit=${ZELDTU_BOARD_SECONDS:-600}
wrap=25.77 # seconds: one wrap of the emulated Count register
cr=$(printf '\r')

rm -rf "$work" && mkdir -p "$work/rootfs" || exit 1
root=$work/rootfs
fail() { echo "board: $*"; exit 1; }

# ---- the initramfs -------------------------------------------------------
mkdir -p "$root/bin" "$root/lib" "$root/dev" "$root/proc" "$root/sys" "$root/tmp" "$root/data" \
    "$root/zeldtu/glibc" "$root/zeldtu/musl" || exit 1
cp "$debs/bin/busybox" "$root/bin/" || fail "no busybox in $debs"
cp "$(dirname "$0")/init" "$root/init" && chmod +x "$root/init"
# glibc, the C++ runtime and libatomic (the tools' 64-bit counters on a
# 32-bit board) for the glibc build's programs; musl's loader,
# which is its C library too.
for lib in ld.so.1 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libatomic.so.1 libutil.so.1 libpthread.so.0 libdl.so.2; do
    [ -e "/usr/mipsel-linux-gnu/lib/$lib" ] && cp -L "/usr/mipsel-linux-gnu/lib/$lib" "$root/lib/"
done
cp -L "$debs/lib/ld-musl-mipsel.so.1" "$root/lib/" || fail "no musl loader in $debs"
strip_to() { mipsel-linux-gnu-strip -o "$2" "$1" || fail "cannot take $1"; }
strip_to "$mipsel/src/libzeldtu.so.1.0.0" "$root/zeldtu/glibc/libzeldtu.so.1"
strip_to "$mipsel/tools/zeldtu-cat" "$root/zeldtu/glibc/zeldtu-cat"
for t in $tests; do strip_to "$mipsel/tests/$t" "$root/zeldtu/glibc/$t"; done
echo "$tests" >"$root/zeldtu/tests"
strip_to "$musl/src/libzeldtu.so.1.0.0" "$root/zeldtu/musl/libzeldtu.so.1"
strip_to "$musl/tests/c_interface_test" "$root/zeldtu/musl/c_interface_test"
head -c 65536 /dev/urandom >"$root/data/random.bin"
{ printf 'ID01'; cat "$root/data/random.bin"; } >"$root/data/expected.bin"
(cd "$root" && find . | cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.gz" || fail "cannot pack the initramfs"
kernel=$(ls "$debs"/boot/vmlinuz-* 2>/dev/null | head -n 1)
[ -n "$kernel" ] || fail "no kernel in $debs/boot"

# ---- where the emulator runs ---------------------------------------------
# One CPU of those this script may use, picked by its process id so that
# boards started side by side spread over them; the Nth run takes the next.
allowed_cpus() {
    sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
        awk -F- 'NF { for (c = $1; c <= (NF > 1 ? $2 : $1); c++) print c }'
}
pick_cpu() {
    cpus=$(allowed_cpus)
    count=$(echo "$cpus" | grep -c .)
    [ "$count" -gt 0 ] || return 0
    echo "$cpus" | sed -n "$(( ($$ + $1 - 1) % count + 1 ))p"
}

# ---- one boot --------------------------------------------------------------
# Copies the console to console.log and, with the host's time in front, its
# BOARD- lines to board.times: the guest puts its uptime on those.
stamp_console() {
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%"$cr"}
        printf '%s\n' "$line"
        case $line in BOARD-*) printf '%s %s\n' "$(date +%s.%N)" "$line" >>"$run_dir/board.times" ;; esac
    done
}

# The emulator's freezes, one line a step that lost 10 s or more: the step,
# the number of Count wraps lost, the seconds lost.
freezes() {
    awk -v wrap="$wrap" '
        $2 == "BOARD-START" { h0 = $1; g0 = $3; lost = 0; next }
        $2 == "BOARD-RESULT" && h0 != "" {
            now = ($1 - h0) - ($5 - g0)
            if (now - lost >= 10) printf "%s %d %.1f\n", $3, int((now - lost) / wrap + 0.5), now - lost
            lost = now
        }' "$run_dir/board.times" 2>/dev/null
}

# The DTU's side of the client's session (from the start to the next
# program's restart): frames received and sent, data bytes in them, half
# frames given up and stray bytes skipped.
sim_session_account() {
    awk '
        /^dtu: <- data / { data = 1 }
        data && /^dtu: <- restart$/ { exit }
        /^dtu: <- / { rx++; if ($3 == "data") { rxd++; rxb += $4 } }
        /^dtu: -> / { tx++; if ($3 == "data") { txd++; txb += $4 } }
        /^dtu: FAULT cut short: half frame of / { cut++; cutb += $8 }
        /^dtu: FAULT stray bytes: / { stray++; strayb += $5 }
        END {
            printf "received %d frames (%d data, %d data bytes), sent %d frames (%d data, %d data bytes); ",
                rx, rxd, rxb, tx, txd, txb
            printf "gave up %d half frames (%d bytes), skipped %d runs of stray bytes (%d bytes)\n",
                cut, cutb, stray, strayb
        }' "$run_dir/sim.err"
}

sim="" qemu="" reader="" pty=""
# Once the emulator has opened the console (it has, when it has said where
# the UART is), its end closes the console's pipe and the reader drains it.
stop_board() {
    [ -n "$sim" ] && kill -INT "$sim" 2>/dev/null
    [ -n "$qemu" ] && kill "$qemu" 2>/dev/null
    [ -n "$reader" ] && [ -z "$pty" ] && kill "$reader" 2>/dev/null
    wait
    sim="" qemu="" reader=""
}
trap stop_board EXIT

# Boots the board once, its files in $run_dir, and waits for its verdict.
boot_board() {
    run_dir=$work/run$1
    mkdir -p "$run_dir" && mkfifo "$run_dir/console.fifo" && : >"$run_dir/board.times" || exit 1
    stamp_console <"$run_dir/console.fifo" >"$run_dir/console.log" &
    reader=$!
    cpu=$(pick_cpu "$1")
    start=$(date +%s)
    ${cpu:+taskset -c "$cpu"} qemu-system-mipsel -M malta -m 512 -kernel "$kernel" -initrd "$work/initrd.gz" \
        -append "console=ttyS0 quiet panic=-1" -nographic -nic none -vga none -no-reboot -monitor none \
        -serial "file:$run_dir/console.fifo" -serial null -serial pty >"$run_dir/qemu.out" 2>&1 &
    qemu=$!

    pty=""
    for _ in $(seq 1 200); do
        pty=$(sed -n 's/^char device redirected to \(\/dev\/pts\/[0-9]*\) (label serial2).*/\1/p' "$run_dir/qemu.out")
        [ -n "$pty" ] && break
        kill -0 "$qemu" 2>/dev/null || break
        sleep 0.05
    done
    if [ -z "$pty" ]; then
        stop_board
        fail "the emulator gave no UART terminal: $(cat "$run_dir/qemu.out")"
    fi
    "$host/tools/zeldtu-sim" --die-with-parent "$pty" >"$run_dir/sim.out" 2>"$run_dir/sim.err" &
    sim=$!

    verdict=""
    while [ $(( $(date +%s) - start )) -lt "$limit" ]; do
        verdict=$(sed -n 's/^[0-9.]* BOARD-VERDICT //p' "$run_dir/board.times")
        [ -n "$verdict" ] && break
        kill -0 "$qemu" 2>/dev/null || break
        sleep 0.2
    done
    took=$(( $(date +%s) - start ))
    # The guest reboots itself once it has said its verdict.
    for _ in $(seq 1 50); do kill -0 "$qemu" 2>/dev/null || break; sleep 0.2; done
    stop_board
    # The reader may have been behind when the emulator ended.
    verdict=$(sed -n 's/^[0-9.]* BOARD-VERDICT //p' "$run_dir/board.times")
}

# Says what the run showed; sets failures (checks that failed) and froze
# (the emulator's freezes, as freezes gives them).
judge_board() {
    echo "board: run $1${cpu:+, the emulator on CPU $cpu}:"
    grep -E '^BOARD-(START|RESULT|VERDICT|COUNTERS)|^FAIL|Failure' "$run_dir/console.log" | sed 's/^/   /'
    failures=0
    [ "$verdict" = PASS ] || { echo "board: the guest's verdict: ${verdict:-none within $limit s}"; failures=1; }
    grep -q '^dtu: <- restart$' "$run_dir/sim.err" && grep -q '^dtu: <- probe$' "$run_dir/sim.err" ||
        { echo "board: the DTU saw no restart and probes"; failures=1; }
    grep -q '^dtu: <- config: baud 115200, data bits 8, parity none, stop bits 1, flag 0, word1 50, word2 200$' \
        "$run_dir/sim.err" || { echo "board: the DTU decoded no configuration"; failures=1; }
    grep -q '^dtu: <- data 4 bytes: 49 44 30 31 "ID01"$' "$run_dir/sim.err" || { echo "board: no init text"; failures=1; }
    if grep -q '^BOARD-RESULT round-trip fail' "$run_dir/console.log"; then
        echo "board: where the round trip's bytes went:"
        sed -n 's/^BOARD-CLIENT /   the client: /p; s/^BOARD-UART /   the guest UART: /p' "$run_dir/console.log"
        echo "   the DTU: $(sim_session_account)"
    fi
    if grep -q '^dtu: FAULT ' "$run_dir/sim.err"; then
        echo "board: the DTU's account of what it gave up or skipped:"
        grep '^dtu: FAULT ' "$run_dir/sim.err" | head -n 20 | sed 's/^/   /'
    fi
    froze=$(freezes)
    [ -n "$froze" ] && echo "$froze" | while read -r step n secs; do
        echo "board: the emulator froze for $n × 25.8 s during $step ($secs s of the host's time the guest did not see)"
    done
    if [ "$failures" -ne 0 ]; then
        echo "board: console:"
        if grep -q '^BOARD-START' "$run_dir/console.log"; then
            sed -n '/^BOARD-START/,$p' "$run_dir/console.log" | head -n 300
        else
            tail -n 40 "$run_dir/console.log"
        fi | sed 's/^/   /'
    fi
}

# A run that failed while the emulator froze is run once more; the second
# run must hold and not freeze.
boot_board 1
judge_board 1
if [ "$failures" -ne 0 ] && [ -n "$froze" ]; then
    echo "board: the run failed while the emulator froze, which says nothing of the library: once more"
    boot_board 2
    judge_board 2
    [ -n "$froze" ] && { echo "board: the emulator froze on the second run too"; exit 1; }
fi
[ "$failures" -eq 0 ] || exit 1
echo "board: boot to verdict in $took s${froze:+ (with the freeze)}"
