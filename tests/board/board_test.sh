#!/bin/sh
# The board as it is: boots Debian's Malta kernel for mipsel under
# qemu-system-mipsel with the board builds in an initramfs, and runs the
# board's checks there, on the guest's own 8250 UART driver.  The UART's far
# end (the guest's ttyS2, the memory-mapped one) is a host pseudo-terminal, on
# which the host's zeldtu-sim plays the DTU.  The guest powers off by itself;
# every step has a time limit, and a hung guest fails the suite.
#
# usage: board_test.sh HOST_BUILD MIPSEL_BUILD MUSL_BUILD DEBS_ROOT WORK
#
# What this does not show: the emulated UART does not pace at its baud rate,
# and the host cannot drive CTS through a pseudo-terminal, so pacing and flow
# control are shown by the other suites, not here.
set -u
host=$1 mipsel=$2 musl=$3 debs=$4 work=$5
tests="link_test short_write_test faults_test startup_test c_header_test cxx_header_test c_interface_test"
limit=${ZELDTU_BOARD_SECONDS:-600}

rm -rf "$work" && mkdir -p "$work/rootfs" || exit 1
root=$work/rootfs
fail() { echo "board: $*"; exit 1; }

# ---- the initramfs -------------------------------------------------------
mkdir -p "$root/bin" "$root/lib" "$root/dev" "$root/proc" "$root/sys" "$root/tmp" "$root/data" \
    "$root/zeldtu/glibc" "$root/zeldtu/musl" || exit 1
cp "$debs/bin/busybox" "$root/bin/" || fail "no busybox in $debs"
cp "$(dirname "$0")/init" "$root/init" && chmod +x "$root/init"
# glibc and the C++ runtime for the glibc build's programs; musl's loader,
# which is its C library too.
for lib in ld.so.1 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libutil.so.1 libpthread.so.0 libdl.so.2; do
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

# ---- the board -----------------------------------------------------------
kernel=$(ls "$debs"/boot/vmlinuz-* 2>/dev/null | head -n 1)
[ -n "$kernel" ] || fail "no kernel in $debs/boot"
start=$(date +%s)
qemu-system-mipsel -M malta -m 512 -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1" -nographic -nic none -vga none -no-reboot -monitor none \
    -serial "file:$work/console.log" -serial null -serial pty >"$work/qemu.out" 2>&1 &
qemu=$!
sim=""
cleanup() {
    [ -n "$sim" ] && kill -INT "$sim" 2>/dev/null
    kill "$qemu" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT

pty=""
for _ in $(seq 1 200); do
    pty=$(sed -n 's/^char device redirected to \(\/dev\/pts\/[0-9]*\) (label serial2).*/\1/p' "$work/qemu.out")
    [ -n "$pty" ] && break
    kill -0 "$qemu" 2>/dev/null || break
    sleep 0.05
done
[ -n "$pty" ] || fail "the emulator gave no UART terminal: $(cat "$work/qemu.out")"
"$host/tools/zeldtu-sim" "$pty" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!

verdict=""
while [ $(( $(date +%s) - start )) -lt "$limit" ]; do
    verdict=$(sed -n 's/^BOARD-VERDICT \(.*\)/\1/p' "$work/console.log" 2>/dev/null | tr -d '\r')
    [ -n "$verdict" ] && break
    kill -0 "$qemu" 2>/dev/null || break
    sleep 1
done
took=$(( $(date +%s) - start ))
# The guest reboots itself once it has said its verdict.
for _ in $(seq 1 50); do kill -0 "$qemu" 2>/dev/null || break; sleep 0.2; done

grep -E '^BOARD-|^FAIL|Failure' "$work/console.log" | tr -d '\r' | sed 's/^/   /'
failures=0
[ "$verdict" = PASS ] || { echo "board: the guest's verdict: ${verdict:-none within $limit s}"; failures=1; }
grep -q '^dtu: <- restart$' "$work/sim.err" && grep -q '^dtu: <- probe$' "$work/sim.err" ||
    { echo "board: the DTU saw no restart and probes"; failures=1; }
grep -q '^dtu: <- config: baud 115200, data bits 8, parity none, stop bits 1, flag 0, word1 50, word2 200$' "$work/sim.err" ||
    { echo "board: the DTU decoded no configuration"; failures=1; }
grep -q '^dtu: <- data 4 bytes: 49 44 30 31 "ID01"$' "$work/sim.err" || { echo "board: no init text"; failures=1; }
if [ "$failures" -ne 0 ]; then
    echo "board: console:"
    tail -n 40 "$work/console.log" | tr -d '\r' | sed 's/^/   /'
    exit 1
fi
echo "board: boot to verdict in $took s"
