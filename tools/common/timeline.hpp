// The tap's timeline: what the relay reads, recognised a direction at a
// time, written a line an event (every frame decoded, every fault by name),
// counted for the summary, and given to the capture as records with the
// tap's verdict.  The fault rules of the tap's own are here: probes left
// unanswered, an application faster than the wire, runs of empty frames.
#pragma once

#include <sys/time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "capture.hpp"
#include "relay.hpp"
#include "tap.hpp"

namespace zeldtu::tools {

// What the line carries of the application's bytes, at the wire's speed at
// best: a backlog beyond two pieces means it writes faster than the wire.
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

class Timeline final : public RelayListener {
public:
    // capture: null without one.
    Timeline(FILE* out, bool raw, CaptureWriter* capture) : out_(out), raw_(raw), capture_(capture) {}

    void read(const Way& way, std::span<const uint8_t> bytes, Clock::time_point now, const timeval& wall) override;
    void said(const Way& way, const std::string& what) override { log(of(way), what); }
    bool awaits_quiet(const Way& way) const override;
    void quiet(const Way& way) override;
    Clock::time_point next_timer() const override;
    void check_timers(Clock::time_point now) override;
    // What the recognisers still hold is told (and captured), and the
    // summary written.
    void finish();

private:
    struct Direction {
        explicit Direction(const Way& way) : way(way), parser(way.to.side) {}
        const Way& way;
        TapParser parser;
        timeval read_at{};  // of the bytes last read, for the capture
        long bytes = 0;
        std::array<long, 256> frames{};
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
    void on_frame(Direction& d, uint8_t cmd, std::span<const uint8_t> payload);
    void on_fault(const Direction& d, const char* name, const std::string& detail);
    void record(Direction& d, Kind kind, std::span<const uint8_t> bytes);
    void end_empty_run(Direction& d);
    void summary();
    std::string frames_line(const Direction& d) const;

    FILE* out_;
    const bool raw_;
    CaptureWriter* capture_;
    const Clock::time_point start_ = Clock::now();
    Direction to_dtu_{kToDtu}, to_app_{kToApp};
    std::vector<Clock::time_point> probes_;  // when each unanswered probe is due its answer
    WirePace pace_;
    std::map<std::string, long> faults_;
};

}  // namespace zeldtu::tools
