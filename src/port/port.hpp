// SPDX-License-Identifier: MIT
// Opening, setting up and closing the serial port.
#pragma once

namespace zeldtu {

// Opens path and puts the port into the link mode: DTU_LINK_BAUD, 8N1,
// RTS/CTS, raw, non-blocking.  Terminal settings the device refuses are
// reported through perror() and do not fail the set-up.  Returns the
// descriptor (1 or more), or -1 with nothing left open.
int open_port(const char* path);

}  // namespace zeldtu
