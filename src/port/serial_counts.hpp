// SPDX-License-Identifier: MIT
// The kernel's error counts of a serial port (TIOCGICOUNT), which 8250
// UARTs and the ftdi_sio, cp210x and cdc-acm drivers keep and a
// pseudo-terminal, ch341 or pl2303 do not.
#pragma once

#include <cstdint>

namespace zeldtu {

struct SerialCounts {
    uint64_t overrun = 0, framing = 0, parity = 0, buffer_overrun = 0, breaks = 0;
};

// The port's counts now; false where its driver keeps none (or fd is closed).
bool read_serial_counts(int fd, SerialCounts& out);

}  // namespace zeldtu
