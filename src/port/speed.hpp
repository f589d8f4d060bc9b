// SPDX-License-Identifier: MIT
// The line speeds a port can be set to, and the one the link runs at: the
// port's set-up and the tools' far end of the line both set DTU_LINK_BAUD
// through this.
#pragma once

#include <termios.h>

#include <array>

#include "zeldtu.h"

namespace zeldtu {

struct SpeedRow {
    int rate;
    speed_t code;
};
inline constexpr std::array<SpeedRow, 12> kSpeeds = {{
    {460800, B460800}, {230400, B230400}, {115200, B115200}, {57600, B57600},
    {38400, B38400},   {19200, B19200},   {9600, B9600},     {4800, B4800},
    {2400, B2400},     {1200, B1200},     {600, B600},       {300, B300},
}};

// The termios code of a rate, B0 for one not listed.
constexpr speed_t speed_code(int rate) {
    for (const SpeedRow& row : kSpeeds) {
        if (row.rate == rate) return row.code;
    }
    return B0;
}

inline constexpr speed_t kLinkSpeed = speed_code(DTU_LINK_BAUD);
static_assert(kLinkSpeed != B0, "DTU_LINK_BAUD must be a rate the port can be set to");

}  // namespace zeldtu
