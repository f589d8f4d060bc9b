// SPDX-License-Identifier: MIT
// The counters' state and the call that hands them out: the link's counts
// as the writer and the receiver keep them, and the kernel's for the port,
// read only when asked for.
#include "link/counters.hpp"

#include <cstring>

#include "port/serial_counts.hpp"

namespace zeldtu {

Counters counts{};

namespace {

struct KernelView {
    int fd = -1;           // the port counted, -1 once closed
    bool has = false;      // its driver keeps counts
    SerialCounts at_start;  // as they were at the start
    SerialCounts last;      // as last read
};
KernelView kernel;

// Counts since the start, across one wrap of the kernel's 32-bit counters.
uint64_t since(uint64_t now, uint64_t start) { return static_cast<uint32_t>(now - start); }

void look_at_kernel() {
    SerialCounts now;
    if (kernel.fd >= 0 && read_serial_counts(kernel.fd, now)) kernel.last = now;
}

}  // namespace

void start_counting(int fd) {
    counts = Counters{};
    kernel = KernelView{};
    kernel.fd = fd;
    kernel.has = read_serial_counts(fd, kernel.at_start);
    kernel.last = kernel.at_start;
}

void stop_counting(int fd) {
    if (fd != kernel.fd) return;
    if (kernel.has) look_at_kernel();
    kernel.fd = -1;
}

}  // namespace zeldtu

extern "C" int zeldtu_counters(struct zeldtu_counters* out, size_t size) {
    using namespace zeldtu;
    if (out == nullptr || size < sizeof(Counters)) return -1;
    Counters c = counts;
    if (kernel.has) {
        look_at_kernel();
        const SerialCounts &a = kernel.at_start, &b = kernel.last;
        c.serial_counts = 1;
        c.serial_overrun = since(b.overrun, a.overrun);
        c.serial_framing = since(b.framing, a.framing);
        c.serial_parity = since(b.parity, a.parity);
        c.serial_buffer_overrun = since(b.buffer_overrun, a.buffer_overrun);
        c.serial_breaks = since(b.breaks, a.breaks);
    }
    c.size = sizeof c;
    memcpy(out, &c, sizeof c);
    return 0;
}
