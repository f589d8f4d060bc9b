// SPDX-License-Identifier: MIT
// The tap's rule for an application faster than the wire: what the line
// carries of the application's bytes, at the wire's speed at best, judged
// by when the tap reads them.
#pragma once

#include <chrono>
#include <cstddef>

namespace zeldtu::tools {

// A backlog beyond two pieces means the application writes faster than the
// wire.
class WirePace {
public:
    using Clock = std::chrono::steady_clock;
    // n bytes read at now; how many bytes ahead of the wire the application
    // has newly gone (0: not, or already told).
    long read(size_t n, Clock::time_point now);

private:
    Clock::time_point busy_until_{};  // the application's bytes at wire speed
    Clock::time_point last_read_{};
    bool too_fast_ = false;
};

}  // namespace zeldtu::tools
