// SPDX-License-Identifier: MIT
#include "session.hpp"

#include <unistd.h>

#include <string>

#include "dtu_device.hpp"

namespace zeldtu::tools {

Session::Session(const SessionSettings& s, int dtu, int stop, LineOutlet& out, Timeline::Clock::time_point start, FILE* say_to,
                 CaptureWriter* capture, TapEvents* events)
    : s_(s), dtu_(dtu), stop_(stop), capture_(capture), timeline_(out, s.raw, capture, start), app_(s.link, say_to),
      ends_(capture != nullptr ? capture->failed_fd() : -1), waits_for_device_(comes_back(s.device)) {
    timeline_.set_events(events);
}

int Session::run() {
    if (!app_.open()) return 1;
    timeline_.started(s_.device, app_.name(), s_.link != nullptr ? s_.link : "");
    bool line_up = false;
    while (relay_until_gone(line_up) && ride_out()) {
    }
    const bool captured = capture_written();
    return line_up && captured ? 0 : 1;
}

// Whatever ended the relay, what was read is told, and passed on at a
// stop.  True when the DTU's device went and is waited for; else the
// summary is written, with line_up set for a stop asked for.
bool Session::relay_until_gone(bool& line_up) {
    timeline_.watch_counters(dtu_);
    Relay relay(app_.fd(), dtu_, timeline_);
    line_up = run_relay(relay) == Relay::Outcome::stopped;
    const bool dtu_gone = !line_up && relay.gone() == Side::dtu;
    if (dtu_gone) {
        hang_up_with_dtu();
    } else {
        relay.drain();
    }
    const size_t left_to_dtu = relay.queued(kToDtu), left_to_app = relay.queued(kToApp);
    if (dtu_gone && waits_for_device_) {
        timeline_.broken_off(left_to_dtu, left_to_app);
        return true;
    }
    finish_line(dtu_gone, line_up, left_to_dtu, left_to_app);
    return false;
}

// Relays until stopped or the line is gone; an end of the capture on the
// way is said and the relay goes on.
Relay::Outcome Session::run_relay(Relay& relay) {
    Relay::Outcome outcome;
    while ((outcome = relay.run(stop_, ends_)) == Relay::Outcome::ended) capture_ended();
    return outcome;
}

// The DTU's device has gone: the application's writes are held at once
// and its terminal hangs up, as it would have without the tap, so that
// the application writes nothing more that cannot reach the DTU.  What it had not read
// (taken back, so that it cannot be read between the count and the hang-up),
// and what it wrote that the tap had not read (the tap's own queues are
// told by broken_off), are said.
void Session::hang_up_with_dtu() {
    app_.hold_writes();
    const size_t unrelayed = app_.take_unrelayed();
    const size_t unread = app_.take_unread();
    app_.hang_up();
    timeline_.hung_up(s_.device, waits_for_device_, unread, unrelayed);
}

// The line does not come back: why, what the application left unread at a
// stop, and the summary.
void Session::finish_line(bool dtu_gone, bool line_up, size_t left_to_dtu, size_t left_to_app) {
    if (dtu_gone) {
        timeline_.note(std::string(s_.device) + " is a pseudo-terminal named as itself: it does not come back");
    }
    // The terminal goes with the tap.
    if (const size_t unread = line_up ? app_.unread() : 0) {
        timeline_.note(std::to_string(unread) + " bytes passed on were still unread in the application's terminal at the stop");
    }
    timeline_.finish(left_to_dtu, left_to_app);
}

// The DTU's device has gone, the application's terminal hung up: the
// device is waited for and a new terminal offered.  False (the summary
// written) when stopped meanwhile.
bool Session::ride_out() {
    close(dtu_);
    dtu_ = wait_for_device(s_.device, stop_);
    if (dtu_ < 0 || !app_.open()) {
        timeline_.finish(0, 0);
        return false;
    }
    timeline_.back(s_.device, app_.name());
    return true;
}

// Said at once, here and on the timeline; the relay goes on without it.
void Session::capture_ended() {
    const std::string why = capture_->failure();
    fprintf(stderr, "zeldtu-spy: capture %s: %s\n", s_.pcap, why.c_str());
    fprintf(stderr, "zeldtu-spy: the capture has ended; the relay goes on without it\n");
    timeline_.note("the capture has ended (" + why + "); the relay goes on without it");
    ends_ = -1;
}

// At the end: all of the capture written (or none asked for), said when
// not.  A capture that has already ended was said then.
bool Session::capture_written() {
    if (capture_ == nullptr) return true;
    std::string why;
    const bool captured = ends_ >= 0 && capture_->finish(why, kCaptureAtStop);
    if (!captured && ends_ >= 0) fprintf(stderr, "zeldtu-spy: capture %s: %s\n", s_.pcap, why.c_str());
    return captured;
}

}  // namespace zeldtu::tools
