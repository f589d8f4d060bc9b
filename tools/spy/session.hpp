// SPDX-License-Identifier: MIT
// The tap from the first terminal to the end: the relay between the
// application's terminal and the DTU's device, told to the timeline, until
// stopped or the line is gone for good, riding out the DTU's device going
// away (the application's terminal hung up, a new one offered when the
// device is back), with the capture's end said and waited for at the stop.
#pragma once

#include <chrono>
#include <cstdio>

#include "app_terminal.hpp"
#include "capture/capture.hpp"
#include "common/line_outlet.hpp"
#include "tap_events.hpp"
#include "timeline.hpp"

namespace zeldtu::tools {

// What the session takes from the command line.
struct SessionSettings {
    const char* device = nullptr;  // the DTU's
    const char* link = nullptr;    // --link, or null
    const char* pcap = nullptr;    // --pcap, named when the capture fails, or null
    bool raw = false;              // --raw
};

class Session {
public:
    // The most a stop waits for the capture's reader: with the relay's
    // drain and the timeline's own wait, a stop ends within a second
    // whatever the readers do.
    static constexpr std::chrono::milliseconds kCaptureAtStop{200};
    // dtu: the device, open (the session closes it); stop: readable once
    // stopped; out: the timeline's lines, timed from start; say_to: where
    // the terminal's path is said; capture and events: null without them.
    Session(const SessionSettings& s, int dtu, int stop, LineOutlet& out, Timeline::Clock::time_point start, FILE* say_to,
            CaptureWriter* capture, TapEvents* events);

    // 0 only for a stop asked for while the line was up, with all of the
    // capture written.
    int run();

private:
    bool relay_until_gone(bool& line_up);
    Relay::Outcome run_relay(Relay& relay);
    void hang_up_with_dtu();
    void finish_line(bool dtu_gone, bool line_up, size_t left_to_dtu, size_t left_to_app);
    bool ride_out();
    void capture_ended();
    bool capture_written();

    const SessionSettings& s_;
    int dtu_;
    const int stop_;
    CaptureWriter* capture_;
    Timeline timeline_;
    AppTerminal app_;
    int ends_;  // the capture's failure, until told
    const bool waits_for_device_;
};

}  // namespace zeldtu::tools
