// SPDX-License-Identifier: MIT
// The tap's timeline: what the relay passes on, recognised a direction at a
// time, written a line an event (every frame decoded, every fault by name),
// counted for the summary (tally, tap_summary), and given to the capture as
// records with the tap's verdict.  What the relay read and no end took is
// never recognised: the timeline, its counts and the capture are of the
// bytes that reached an end.  The fault rules of the tap's own are applied
// here: probes left unanswered (probe_watch), an application faster than
// the wire (wire_pace), runs of empty frames.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "capture/capture.hpp"
#include "common/line_outlet.hpp"
#include "common/recogniser.hpp"
#include "counters.hpp"
#include "probe_watch.hpp"
#include "relay.hpp"
#include "tally.hpp"
#include "tap_events.hpp"
#include "wire_pace.hpp"

namespace zeldtu::tools {

class Timeline final : public RelayListener {
public:
    // capture: null without one.
    // Its lines go to out, off the relay's path; times are from start.
    Timeline(LineOutlet& out, bool raw, CaptureWriter* capture, Clock::time_point start = Clock::now())
        : out_(out), raw_(raw), capture_(capture), start_(start) {}
    // The line that says, where they are missing, that n lines were dropped.
    static std::string dropped_line(Clock::time_point start, uint64_t n);

    void read(const Way& way, std::span<const uint8_t> bytes, Clock::time_point now) override;
    void passed_on(const Way& way, std::span<const uint8_t> bytes, const timeval& wall) override;
    void said(const Way& way, const std::string& what) override;
    // A line of the tap's own, not of one direction.
    void note(const std::string& what);
    bool awaits_quiet(const Way& way) const override;
    void quiet(const Way& way) override;
    void late(std::chrono::milliseconds by) override;
    Clock::time_point next_timer() const override;
    void check_timers(Clock::time_point now) override;
    // The line broke off: what the recognisers still hold is told (and
    // captured).  left: bytes of each way read and never passed on.
    void broken_off(size_t left_to_dtu, size_t left_to_app);
    // The kernel's error counters of the DTU's device, looked at every
    // second from now on (where it keeps none, the summary says so).
    void watch_counters(int dtu);
    // The line broken off, and the summary written.
    void finish(size_t left_to_dtu, size_t left_to_app);
    // With --events: the same told as events too (null: none).
    void set_events(TapEvents* events) { events_ = events; }
    // The line's first terminal.
    void started(const std::string& device, const std::string& terminal, const std::string& link);
    // The DTU's device went away and the application's terminal hung up:
    // the bytes passed on that the application had not read, and those it
    // wrote that the tap had not read (which never reached the DTU).
    void hung_up(const std::string& device, bool waited_for, size_t unread, size_t unrelayed);
    // The device back, and the application's new terminal.
    void back(const std::string& device, const std::string& terminal);

private:
    struct Direction {
        explicit Direction(const Way& way) : way(way), parser(way.to.side) {}
        const Way& way;
        TapParser parser;
        timeval passed_at{};  // of the bytes last passed on, for the capture
        int empty_run = 0;
        Verdict held;  // rejected headers told, for the stray bytes they are in
    };
    // What the recogniser of one direction tells, for that direction.
    struct Events final : TapHandler {
        Events(Timeline& t, Direction& d) : t(t), d(d) {}
        void frame(FrameBytes f) override;
        void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override;
        Timeline& t;
        Direction& d;
    };

    Direction& of(const Way& way) { return way.host_writes() ? to_dtu_ : to_app_; }
    const Direction& of(const Way& way) const { return way.host_writes() ? to_dtu_ : to_app_; }
    void log(const Direction& d, const std::string& what);
    void line(const std::string& what);
    void on_frame(Direction& d, uint8_t cmd, std::span<const uint8_t> payload);
    void on_fault(const Direction& d, const char* name, const std::string& detail, std::span<const uint8_t> bytes = {});
    void record(Direction& d, Kind kind, std::span<const uint8_t> bytes);
    void end_empty_run(Direction& d);
    void summary();

    LineOutlet& out_;
    TapEvents* events_ = nullptr;
    const bool raw_;
    CaptureWriter* capture_;
    const Clock::time_point start_;
    Direction to_dtu_{kToDtu}, to_app_{kToApp};
    ProbeWatch probes_;
    WirePace pace_;
    SerialCounters counters_;
    Clock::time_point next_count_ = Clock::time_point::max();
    TapTally tally_;
};

}  // namespace zeldtu::tools
