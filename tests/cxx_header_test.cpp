// SPDX-License-Identifier: MIT
// The public header as C++: C linkage, the record layout other programs rely on.
#include "zeldtu.h"

#include <cstddef>

static_assert(sizeof(dtu_line_format) == 4);
static_assert(offsetof(dtu_param, cfg_frame) + 20 <= offsetof(dtu_param, baud));

int main() {
    unsigned char b[1];
    return serial_read(-1, b, 1) == -1 && zeldtu_dog(0) == 0 ? 0 : 1;
}
