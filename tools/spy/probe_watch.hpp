// SPDX-License-Identifier: MIT
// The tap's rule for probes left unanswered: each probe the application
// sends is due an answer from the DTU within the start-up's wait, and the
// first answer settles all of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "relay.hpp"

namespace zeldtu::tools {

class ProbeWatch {
public:
    using Clock = std::chrono::steady_clock;
    // A frame passed on way at now: a probe to the DTU is timed, an answer
    // from it ends every wait.
    void seen(const Way& way, uint8_t cmd, std::span<const uint8_t> payload, Clock::time_point now);
    // When the next probe's answer falls due (max: none is awaited).
    Clock::time_point next_due() const { return due_.empty() ? Clock::time_point::max() : due_.front(); }
    // Takes the probes whose answer was due by now: how many went unanswered.
    size_t take_due(Clock::time_point now);

private:
    std::deque<Clock::time_point> due_;  // when each unanswered probe is due its answer
};

}  // namespace zeldtu::tools
