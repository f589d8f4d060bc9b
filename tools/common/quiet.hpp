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
#include <optional>

#include "vocabulary.hpp"

namespace zeldtu::tools {

// A wait that ended this much or more past its time, once the quiet time of
// a frame begun had run out, means the machine kept the reader from running,
// not that it watched the line stay quiet.  On one machine the side that
// sends was kept as long (a machine that stops every process at once), and
// it gets kMoment to go on before the frame is taken for cut short: well
// within the quiet time, which a writer that saw the stall itself waits
// before its next frame.  The simulator, the tap and the client keep to it.
inline constexpr std::chrono::milliseconds kHeldOff{10};
inline constexpr std::chrono::milliseconds kMoment{DTU_QUIET_MS / 2};

class QuietLine {
public:
    using Clock = std::chrono::steady_clock;
    explicit QuietLine(int fd = -1) : fd_(fd) {}
    void set_fd(int fd) { fd_ = fd; }

    // `n` bytes were read from the side at `now`.  On a UART the DTU hears
    // the last of them only once the wire has carried them, and a writer
    // paced at the wire's rate hands them over up to its lead ahead of that:
    // the quiet counts from the end of their wire time, as far as the lead
    // reaches.  Counted from the read, a frame whose next piece came on time
    // by the writer's clock would be given up.
    void read_at(Clock::time_point now, size_t n = 0);
    Clock::time_point last_read() const { return last_; }
    // When the quiet time since the last bytes ends, or the moment given
    // after it.
    Clock::time_point quiet_from() const { return std::max(heard_ + kQuietTime, moment_until_); }
    bool quiet(Clock::time_point now) const;
    // For a side with a frame begun, after a wait that was due at `due` and
    // ended at `woke`: the moment (kHeldOff, kMoment) where it is owed, and
    // then how late the wait ended.
    std::optional<std::chrono::milliseconds> give_a_moment_if_held_off(Clock::time_point due, Clock::time_point woke);

private:
    int fd_;
    Clock::time_point last_{};
    Clock::time_point heard_{};  // when the wire had carried the last bytes read
    Clock::time_point moment_until_{};
};

}  // namespace zeldtu::tools
