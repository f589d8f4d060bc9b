// SPDX-License-Identifier: MIT
// Plays the DTU's side of a capture back against an application.  Each DTU
// record is tied to the application frame that came last before it in the
// capture, known by its command and its number among the application's
// frames of that command since the last restart frame; it falls due once
// that frame has come again, after the delay the capture shows.  Data frames
// are numbered since the last start-up instead (a restart that a probe
// follows before any data): the restarts the library's receiver sends after
// a run of empty frames fall wherever the DTU's bytes happen to be read
// among the application's sends, and would shift the numbers.  Records
// before any application frame fall due once the application has opened
// the line (its first byte), at their recorded spacing.  Records go out in
// the capture's order.  A capture with no restart before its first probe
// (trimmed, or the tap started late) begins with its first start-up: the
// application's first restart is tied to its start.  No delay is longer
// than the cap.  A frame the capture has no counterpart for is said
// on the log, and the replay goes on with the next frame it can tie.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record.hpp"
#include "replay_script.hpp"

namespace zeldtu::tools {

class Replay {
public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string&)>;
    // No record waits longer than this after what it answers, whatever the
    // capture says, unless told otherwise: a capture with a gap of hours in
    // it does not hold a bench for hours.
    static constexpr std::chrono::seconds kMaxDelay{60};

    using Numbering = FrameNumbering;
    using Script = ReplayScript;

    // The DTU's records (those to the application) are played; the
    // application's records that are whole frames are what they wait for.
    // The script is not changed: a DTU plugged in again plays the same one
    // from its start with a Replay of its own.
    Replay(std::shared_ptr<const Script> script, Log log, std::chrono::microseconds max_delay = kMaxDelay);
    Replay(std::vector<Record> records, Log log, std::chrono::microseconds max_delay = kMaxDelay)
        : Replay(std::make_shared<const Script>(Script::of(std::move(records))), std::move(log), max_delay) {}

    // The application's first byte.
    void opened(Clock::time_point now);
    // A whole frame from the application, as it arrives.
    void frame(uint8_t cmd, Clock::time_point now);

    // The next DTU record due by now, in the capture's order, or none.  It
    // counts as sent.
    std::optional<Record> take_due(Clock::time_point now);
    // When the next record falls due; Clock::time_point::max() while none is
    // waiting for its time.
    Clock::time_point next_due() const;
    // Every DTU record sent, or given up with the frame it waited for.
    bool played_out() const { return sent_ + skipped_ == s_.dtu_.size(); }
    // "at record 12 of 240 (0.532 s into the capture), 5 of 120 DTU records
    // sent": the furthest the application's frames and the records sent
    // have come.
    std::string where() const;
    size_t records() const { return s_.dtu_.size(); }

private:
    // Records scheduled together, from one after another: due `delay` after
    // base, their delay from the time ref in the capture.
    struct Run {
        uint32_t end;
        Clock::time_point base;
        int64_t ref;
    };
    std::chrono::microseconds delay(uint32_t j, int64_t ref) const;
    void say_cut_delays();
    void schedule(uint32_t begin, uint32_t end, int64_t ref, Clock::time_point now);
    long find_frame(uint8_t cmd, int number) const;
    long find_data(int number) const;
    size_t next_restart(size_t from) const;
    void enter_epoch(size_t restart);
    void new_startup();
    void reach(size_t record, int64_t at);
    std::string frame_text(uint8_t cmd, int number) const;
    size_t give_up(size_t frame);

    const std::shared_ptr<const Script> script_;
    const Script& s_;
    Log log_;
    const int64_t max_delay_;  // microseconds
    std::map<uint32_t, Run> runs_;  // scheduled, by their first record
    // The part of the capture the application is in: from a restart frame
    // (or the start) to the next one.
    size_t epoch_begin_ = 0, epoch_end_ = 0;
    Numbering numbers_;  // the application's frames so far
    bool start_tied_ = false;  // its first restart, to a capture without one
    bool opened_ = false;
    std::vector<bool> seen_;  // each of the script's frames: come, or given up
    size_t sent_ = 0, skipped_ = 0;
    size_t reached_ = 0;  // the furthest record, from 1
    int64_t reached_at_ = 0;
};

}  // namespace zeldtu::tools
