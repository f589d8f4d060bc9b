// SPDX-License-Identifier: MIT
#include "quiet.hpp"

#include <sys/ioctl.h>

#include <algorithm>

#include "link/pace.hpp"

namespace zeldtu::tools {

void QuietLine::read_at(Clock::time_point now, size_t n) {
    const auto wire = std::chrono::nanoseconds(wire_ns(static_cast<long long>(n)));
    heard_ = std::min(std::max(heard_, now) + wire, now + std::chrono::milliseconds(DTU_LEAD_MS));
    last_ = now;
}

bool QuietLine::quiet(Clock::time_point now) const {
    if (now < quiet_from()) return false;
    int waiting = 0;
    return ioctl(fd_, FIONREAD, &waiting) != 0 || waiting == 0;
}

}  // namespace zeldtu::tools
