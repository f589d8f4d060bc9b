// SPDX-License-Identifier: MIT
// The simulated DTU's parts: what it is told to be (Options), what it
// receives (Frame), where it tells what it sees and does (DtuEvents), and
// what it does with a frame (a Behaviour).  The line's thread (peer.hpp)
// keeps the line, the recogniser and the timers; a behaviour is asked what
// to do with each frame, when it next has something due, and to send it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>

#include "capture/record.hpp"

namespace zeldtu::tools {

struct Options {
    // The echoing DTU.
    uint8_t answer = 0x01;   // first payload byte of the answer to a probe
    double silent_s = 0;     // probes in the first silent_s seconds go unanswered
    bool echo = false;       // send every data payload back in a data frame
    int empty_after_config = 0;  // empty data frames to send once configured
    std::string send_text;   // data to send once configured, in frames of the largest size
    double answer_delay_s = 0.005;  // a DTU takes a moment to answer a probe
    // The line, whatever the DTU does.
    bool split = false;      // send frames in pieces of 1 to 3 bytes with short gaps
    bool noise = false;      // put a few noise bytes before every frame sent
    // Seconds since some start.  A test's virtual clock replaces it; answers
    // then fall due only when the test calls send_due().
    std::function<double()> clock;
};

struct Frame {
    uint8_t cmd;
    Bytes payload;
    double at;  // on the DTU's clock
};

// What the DTU sees and does, told from the line's thread (sent: from the
// thread that queues the frame).  A log or an event stream.
class DtuEvents {
public:
    virtual ~DtuEvents() = default;
    virtual void received(const Frame&) {}
    // A frame of the DTU's own, queued.
    virtual void sent(uint8_t /*cmd*/, std::span<const uint8_t> /*payload*/) {}
    // A record of a capture, queued as it is; where: how far the replay has come.
    virtual void sent_record(const Record&, const std::string& /*where*/) {}
    // What the DTU gave up or skipped, by the tap's fault names; bytes: those
    // taken off the line (none for a header rejected, looked at again).
    virtual void fault(const char* /*name*/, const std::string& /*detail*/, std::span<const uint8_t> /*bytes*/) {}
    // What is wrong in bytes the DTU was told to send as they are (a broken
    // frame on purpose), as the host's side of the tap would name it.
    virtual void sent_fault(const char* /*name*/, const std::string& /*detail*/, std::span<const uint8_t> /*bytes*/) {}
    // The DTU goes silent for that long: it answers nothing, sends nothing.
    virtual void silent(double /*seconds*/) {}
    // A behaviour's own remark ("replay: played out: ...").
    virtual void note(const std::string&) {}
    // The line taken away: the terminal device closed, for seconds (< 0:
    // until plugged in again), with dropped bytes still queued to send and
    // unread bytes that had reached the terminal and were never read.
    virtual void unplugged(const std::string& /*device*/, double /*seconds*/, size_t /*dropped*/, size_t /*unread*/) {}
    // A new terminal, where a DTU just powered up answers.
    virtual void replugged(const std::string& /*device*/) {}
    // What the DTU could not keep: a frame to send its full send queue had
    // no room for, events its events' reader fell too far behind for.
    virtual void dropped(const std::string& /*what*/) {}

    // For a reader that may fall behind (the event stream): the number of
    // what was told last, and whether all up to such a number has been
    // handed to the reader, with a descriptor readable each time more has
    // been (-1: all is handed on as it is told).  The DTU sends a frame only
    // once its event is handed on, so that whoever has the frame can read
    // its event.
    virtual uint64_t told() const { return 0; }
    virtual bool handed_on(uint64_t /*told*/) const { return true; }
    virtual int handed_on_fd() const { return -1; }
    // The reader is so far behind that the DTU holds the line (reads no
    // more), as a DTU whose buffer is full holds it.
    virtual bool backed_up() const { return false; }
};

// Where a behaviour's output goes: the DTU's line.
class Output {
public:
    virtual ~Output() = default;
    // A frame of the DTU's own, with the line's split and noise applied.
    virtual void send_frame(uint8_t cmd, const Bytes& payload) = 0;
    // Bytes as they are, in one piece: a replayed record.
    virtual void send_bytes(const Bytes& bytes) = 0;
};

// What the DTU does.  Called from the line's thread (or a test's, for
// take_due on a virtual clock), one call at a time; times on the DTU's clock.
class Behaviour {
public:
    static constexpr double kNothingDue = std::numeric_limits<double>::infinity();
    virtual ~Behaviour() = default;
    // A whole frame from the host.
    virtual void on_frame(const Frame& f, Output& out) = 0;
    // When what it holds next falls due; kNothingDue while nothing waits.
    virtual double next_due() const = 0;
    // Sends what has fallen due by now; returns how many things it sent.
    virtual int take_due(double now, Output& out) = 0;
    // Bytes from the host arrived (before they are looked at).
    virtual void on_bytes(double /*now*/) {}
    // The line's thread has ended.
    virtual void stopped() {}
};

}  // namespace zeldtu::tools
