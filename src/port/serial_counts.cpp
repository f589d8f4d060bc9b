// SPDX-License-Identifier: MIT
#include "port/serial_counts.hpp"

#include <sys/ioctl.h>

namespace zeldtu {
namespace {

// The kernel's struct serial_icounter_struct (linux/serial.h), which not
// every C library's headers carry (musl's do not); its layout is the
// kernel's interface and does not change.
struct KernelIcount {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
    int reserved[9];
};
static_assert(sizeof(KernelIcount) == 80);

// The kernel's counts are unsigned in all but their type: they wrap.
uint64_t as_count(int v) { return static_cast<uint32_t>(v); }

}  // namespace

bool read_serial_counts(int fd, SerialCounts& out) {
    KernelIcount k{};
    if (ioctl(fd, TIOCGICOUNT, &k) != 0) return false;
    out = {as_count(k.overrun), as_count(k.frame), as_count(k.parity), as_count(k.buf_overrun), as_count(k.brk)};
    return true;
}

}  // namespace zeldtu
