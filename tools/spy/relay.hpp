// SPDX-License-Identifier: MIT
// The tap's relay: the two ends of the tapped line (the application's
// terminal and the DTU's device), a direction each way, reading and
// writing, hang-ups, and what is still queued passed on at the stop.  It
// tells a listener (the timeline) what it reads and what it has passed on,
// and asks it what the quiet of a side would end and when its timers fall
// due.
#pragma once

#include <poll.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/quiet.hpp"
#include "common/vocabulary.hpp"

namespace zeldtu::tools {

// One end of the tapped line: which side is there, and what a hang-up (EIO,
// POLLHUP) means at it.  The application's terminal reports one while no
// application holds it open, which is waited out (the next one opens it);
// the DTU's device reports one when it is gone.
struct End {
    Side side;
    bool hang_up_waits;
};
inline constexpr End kAppEnd{Side::host, true};
inline constexpr End kDtuEnd{Side::dtu, false};

// One direction of the line, from one end to the other.
struct Way {
    const char* label;
    End from, to;
    // What the host writes (to the DTU) is held to the wire's pace and
    // carries the probes; what goes to the host carries the answers.
    constexpr bool host_writes() const { return to.side == Side::dtu; }
};
inline constexpr Way kToDtu{"app>dtu", kAppEnd, kDtuEnd};
inline constexpr Way kToApp{"dtu>app", kDtuEnd, kAppEnd};

class RelayListener {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~RelayListener() = default;
    // Bytes read from way's source at now.
    virtual void read(const Way& way, std::span<const uint8_t> bytes, Clock::time_point now) = 0;
    // Bytes taken by way's destination at wall: what reached that end.
    virtual void passed_on(const Way& way, std::span<const uint8_t> bytes, const timeval& wall) = 0;
    // The relay's own account: a line gone, bytes that cannot be relayed.
    virtual void said(const Way& way, const std::string& what) = 0;
    // Whether the quiet of way's source would end something (a frame begun).
    virtual bool awaits_quiet(const Way& way) const = 0;
    virtual void quiet(const Way& way) = 0;
    // The relay woke this much later than it asked to.
    virtual void late(std::chrono::milliseconds by) = 0;
    // The listener's own timers: when the next falls due, and their check.
    virtual Clock::time_point next_timer() const = 0;
    virtual void check_timers(Clock::time_point now) = 0;
};

class Relay {
public:
    using Clock = std::chrono::steady_clock;
    enum class Outcome { stopped, line_gone, ended };

    Relay(int app, int dtu, RelayListener& listener);
    // Relays until `stop` is readable (stopped), an end is gone or fails
    // (line_gone, gone() says which), or `ends` is readable (ended; -1: not
    // looked at).  It may be called again after ended.
    Outcome run(int stop, int ends);
    Side gone() const { return gone_; }
    // What was read is passed on, as far as the ends take it within a
    // moment.
    void drain();
    // Bytes read that way and not taken by its end (after drain(): those
    // that never reached it).
    size_t queued(const Way& way) const { return (way.host_writes() ? to_dtu_ : to_app_).queue.size(); }

private:
    struct Direction {
        Direction(const Way& way, int from, int to) : way(way), from(from), to(to), quiet(from) {}
        const Way& way;
        int from, to;
        Bytes queue;  // read from `from`, not yet taken by `to`
        QuietLine quiet;
        bool full() const { return queue.size() >= kQueueMax; }
    };
    static constexpr size_t kQueueMax = 65536;  // beyond it the source is held back
    static constexpr std::chrono::milliseconds kDrainTime{200};
    // A wake-up this late is said: the DTU's quiet time, so that a tap
    // stalled long enough for the DTU to give up a frame it relays says so.
    static constexpr std::chrono::milliseconds kLate{kQuietTime};
    static constexpr std::chrono::milliseconds kFlowLook{20};  // the longest wait while bytes flow
    static constexpr std::chrono::seconds kFlowing{1};         // bytes read this recently: a transfer

    bool turn(int stop, int ends, Outcome& outcome);
    void woke_late(Clock::time_point due);
    bool relay_ready(const pollfd* p);
    bool relay_in(Direction& d, short events);
    bool relay_out(Direction& d);
    bool lost(const End& end, const std::string& why, const Way& way);
    bool judged(const Direction& d) const;
    void check_quiet(Clock::time_point now);
    int poll_timeout(Clock::time_point now) const;

    RelayListener& listener_;
    Side gone_ = Side::dtu;
    Direction to_dtu_, to_app_;
    Direction* const ways_[2] = {&to_dtu_, &to_app_};  // each reads the descriptor the other writes
};

}  // namespace zeldtu::tools
