// SPDX-License-Identifier: MIT
// The public header as C++: C linkage, the record layout other programs rely on.
#include "zeldtu.h"

#include <cstddef>

static_assert(sizeof(dtu_line_format) == 4);
static_assert(offsetof(dtu_param, cfg_frame) + 20 <= offsetof(dtu_param, baud));

// The counters' record: its size first, 64-bit counts at the same offsets
// on a 32-bit board as on a 64-bit host.
static_assert(offsetof(struct zeldtu_counters, size) == 0 && offsetof(struct zeldtu_counters, frames_sent) == 8);
static_assert(sizeof(struct zeldtu_counters) == 8 + 18 * 8);

int main() {
    unsigned char b[1];
    struct zeldtu_counters c {};
    return serial_read(-1, b, 1) == -1 && zeldtu_dog(0) == 0 && zeldtu_counters(&c, sizeof c) == 0 ? 0 : 1;
}
