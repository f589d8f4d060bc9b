// SPDX-License-Identifier: MIT
// A DTU played in software: the far end of the serial line for the test
// suite and for the simulator.  Its thread reads the host's frames from a
// descriptor (the master side of a pseudo-terminal, or a real serial
// device), with their arrival times, tells them to its events and asks its
// behaviour what to do (dtu.hpp; by default the echoing DTU, echo_dtu.hpp).  What it
// sends waits in a queue of its own, as in a DTU with buffers: it goes on
// reading while the host holds its output back.
//
// It finds frames with the tap's recogniser, for the DTU's side.  A frame
// still incomplete after the line has been quiet for the library's quiet
// time is given up, so that a host which died mid-frame does not hold up the
// next one; what it gives up or skips is told to its events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/quiet.hpp"
#include "common/recogniser.hpp"
#include "common/wake.hpp"
#include "dtu.hpp"
#include "echo_dtu.hpp"
#include "outgoing.hpp"

namespace zeldtu::tools {

class Peer final : public Output, private TapHandler {
public:
    // Without a behaviour, the echoing DTU of the options.
    Peer(int fd, Options options, std::unique_ptr<Behaviour> behaviour = nullptr);
    ~Peer() override;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void start();  // serve fd in a thread of its own
    void stop();   // at once, whatever is still queued
    // Serves until stop() is called or the line goes away.
    void serve();

    // Queue output, from any thread.
    void send_frame(uint8_t cmd, const Bytes& payload) override;
    void send_bytes(const Bytes& bytes) override;
    // The line's faults, switched while it runs: frames queued from then on
    // go out in pieces, or with noise before them.
    void set_split(bool on) { out_.set_split(on); }
    void set_noise(bool on) { out_.set_noise(on); }
    // Where what the DTU sees and does is told.  Set it before start().
    void set_events(DtuEvents& events) { events_ = &events; }

    // Sends what the behaviour has fallen due; returns how many.
    int send_due();
    // Runs fn with the behaviour and the line, one call at a time with the
    // line's thread, which then looks again at what is due: for what drives
    // a behaviour from outside (a control channel, a test).
    void act(const std::function<void(Behaviour&, Output&)>& fn);

    // Bytes queued to send that have not gone out.
    size_t queued() const { return out_.queued(); }

private:
    using Clock = std::chrono::steady_clock;
    void frame(FrameBytes f) override;
    void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override;
    void serve_line();
    void tell_if_late();
    bool read_line();
    void take_what_arrived();
    void apply_quiet_rule(Clock::time_point now);
    void give_line_a_moment_if_held_off(Clock::time_point due, Clock::time_point woke);
    void tell_given_up();
    double now() const;
    // Judged at the time `at` the output is: a piece not ready then is
    // ready by the timeout, never missed between the two looks.
    int poll_timeout_ms(Clock::time_point at) const;

    int fd_;
    Options opt_;
    WakePipe wake_;  // others wake the serving thread through it
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    DtuEvents* events_;
    // The behaviour, one call at a time.
    mutable std::mutex behaviour_m_;
    std::unique_ptr<Behaviour> behaviour_;
    TapParser parser_{Side::dtu};  // the serving thread's
    QuietLine quiet_;
    std::string given_up_;  // a half frame given up, told when the quiet ends
    Bytes given_up_bytes_;  // ... and its bytes
    Outgoing out_;
    Clock::time_point t0_ = Clock::now();
};

}  // namespace zeldtu::tools
