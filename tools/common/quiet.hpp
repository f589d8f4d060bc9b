// SPDX-License-Identifier: MIT
// When the line from one side has been quiet, for the recognisers that give
// up a frame begun (the simulated DTU's, the tap's).  A side has been quiet
// once the quiet time has passed since the last bytes read from it and its
// port, looked at then, has none waiting.  Judged by the time since our own
// reads alone, a reader kept off the CPU, or one that does not read while
// the far end takes nothing, would cut short frames whose bytes came on time
// and are waiting for it.
#pragma once

#include <chrono>

#include "vocabulary.hpp"

namespace zeldtu::tools {

class QuietLine {
public:
    using Clock = std::chrono::steady_clock;
    explicit QuietLine(int fd = -1) : fd_(fd) {}
    void set_fd(int fd) { fd_ = fd; }

    // Bytes were read from the side at `now`.
    void read_at(Clock::time_point now) { last_ = now; }
    Clock::time_point last_read() const { return last_; }
    // When the quiet time since the last bytes ends.
    Clock::time_point quiet_from() const { return last_ + kQuietTime; }
    bool quiet(Clock::time_point now) const;

private:
    int fd_;
    Clock::time_point last_{};
};

}  // namespace zeldtu::tools
