// SPDX-License-Identifier: MIT
#include "quiet.hpp"

#include <sys/ioctl.h>

#include <algorithm>

#include "link/pace.hpp"

namespace zeldtu::tools {

void QuietLine::read_at(Clock::time_point now, size_t n) {
    const auto wire = std::chrono::nanoseconds(wire_ns(static_cast<long long>(n)));
    // Reads that follow each other faster than the wire add up from the end of the earlier wire
    // time, not from `now`. The cap keeps a large read from putting the quiet off by more than
    // DTU_LEAD_MS.
    heard_ = std::min(std::max(heard_, now) + wire, now + std::chrono::milliseconds(DTU_LEAD_MS));
    last_ = now;
}

bool QuietLine::quiet(Clock::time_point now) const {
    if (now < quiet_from()) return false;
    int waiting = 0;
    // Where the ioctl fails, the elapsed time alone decides.
    return ioctl(fd_, FIONREAD, &waiting) != 0 || waiting == 0;
}

std::optional<std::chrono::milliseconds> QuietLine::give_a_moment_if_held_off(Clock::time_point due,
                                                                             Clock::time_point woke) {
    // With the quiet time run out, a wait that ended 12 ms late earns the moment, one 9 ms late
    // does not.
    if (woke < heard_ + kQuietTime || woke - due < kHeldOff) return std::nullopt;
    moment_until_ = woke + kMoment;
    return std::chrono::duration_cast<std::chrono::milliseconds>(woke - due);
}

}  // namespace zeldtu::tools
