// SPDX-License-Identifier: MIT
#include "replay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/describe.hpp"
#include "link/frame.hpp"

namespace zeldtu::tools {

namespace {

// Turns the application's frames into times at which the DTU's records fall due. frame() numbers
// each arrival, looks for its counterpart in the script and schedules the run of records tied to
// it; the caller then learns from next_due() when to call take_due(), which hands out one record
// at a time. Frames must be passed in the order they arrive, as the numbering depends on it. seen_
// keeps a script frame from being matched or given up twice, which lets sent and given-up records
// add up to the script's total.
std::string seconds(int64_t us) {
    char t[32];
    snprintf(t, sizeof t, "%.3f s", static_cast<double>(us) / 1e6);
    return t;
}

std::string plural(size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

}  // namespace

// A negative cap becomes 0, so every record is then due at once. The first epoch runs from frame 0
// up to the first restart, and is empty when the capture begins with one.
Replay::Replay(std::shared_ptr<const Script> script, Log log, std::chrono::microseconds max_delay)
    : script_(std::move(script)), s_(*script_), log_(std::move(log)), max_delay_(std::max<int64_t>(0, max_delay.count())),
      seen_(s_.frames_.size()) {
    epoch_end_ = next_restart(0);
    say_cut_delays();
}

// A record's delay after the time it is tied to, within 0 and the cap.
std::chrono::microseconds Replay::delay(uint32_t j, int64_t ref) const {
    // With ref at 1000000 and the record at 1250000 the delay is 250 ms; a record stamped before
    // ref, as after a clock step, gets 0.
    return std::chrono::microseconds(std::clamp<int64_t>(s_.dtu_[j].at - ref, 0, max_delay_));
}

// The delays the cap cuts, said once at the start.
void Replay::say_cut_delays() {
    size_t cut = 0;
    int64_t longest = 0;
    uint32_t at = 0;
    const auto look = [&](uint32_t begin, uint32_t end, int64_t ref) {
        for (uint32_t j = begin; j < end; ++j) {
            const int64_t d = s_.dtu_[j].at - ref;
            if (d <= max_delay_) continue;
            ++cut;
            if (d > longest) {
                longest = d;
                at = s_.dtu_[j].record;
            }
        }
    };
    // The untied records are measured from the first of them, the same reference opened()
    // schedules them with.
    if (s_.untied_ > 0) look(0, s_.untied_, s_.dtu_[0].at);
    for (const Script::AppFrame& f : s_.frames_) look(f.dtu_begin, f.dtu_end, f.at);
    if (cut == 0) return;
    log_(plural(cut, "delay", "delays") + " over the cap of " + seconds(max_delay_) + " cut to it; the longest " +
         seconds(longest) + ", before record " + std::to_string(at));
}

// The first restart frame of the capture from `from` on, or the end.
size_t Replay::next_restart(size_t from) const {
    for (size_t i = from; i < s_.frames_.size(); ++i) {
        if (s_.frames_[i].cmd == DTU_CMD_RESTART) return i;
    }
    return s_.frames_.size();
}

void Replay::opened(Clock::time_point now) {
    // frame() calls this as well, so the records from before the first frame are released once,
    // whichever call comes first.
    if (opened_) return;
    opened_ = true;
    if (s_.untied_ == 0) return;
    log_("the application opened the line: " + plural(s_.untied_, "record", "records") +
         " from before its first frame to send");
    schedule(0, s_.untied_, s_.dtu_[0].at, now);
}

void Replay::schedule(uint32_t begin, uint32_t end, int64_t ref, Clock::time_point now) {
    // An empty run must not be entered: take_due() would send the record at begin, which belongs
    // to another frame.
    if (begin < end) runs_[begin] = {end, now, ref};
}

// "probe #3": the application's third probe since its last restart.
std::string Replay::frame_text(uint8_t cmd, int number) const { return command_name(cmd) + " #" + std::to_string(number); }

// The data frames are in the capture's order, and so by start-up and number.
long Replay::find_data(int number) const {
    // Relies on numbers_ having counted this frame already. The search ignores the epochs, since
    // data numbers run on across restarts that are not start-ups.
    const auto key = std::make_pair(numbers_.startups, number);
    const auto i = std::lower_bound(s_.data_.begin(), s_.data_.end(), key, [this](uint32_t f, const std::pair<int, int>& k) {
        return std::make_pair(s_.frames_[f].startup, s_.frames_[f].number) < k;
    });
    if (i == s_.data_.end()) return -1;
    const Script::AppFrame& f = s_.frames_[*i];
    // lower_bound gives the first frame not below the key: among (1,1), (1,2), (2,1) a search for
    // (1,3) lands on (2,1), which is no match.
    return f.startup != key.first || f.number != key.second || seen_[*i] ? -1 : static_cast<long>(*i);
}

long Replay::find_frame(uint8_t cmd, int number) const {
    if (cmd == DTU_CMD_DATA) return find_data(number);
    if (cmd == DTU_CMD_RESTART) {
        // A restart is matched by position, not number: the next one not yet seen, from the
        // current epoch on.
        for (size_t i = epoch_begin_; i < s_.frames_.size(); ++i) {
            if (s_.frames_[i].cmd == DTU_CMD_RESTART && !seen_[i]) return static_cast<long>(i);
        }
        return -1;
    }
    for (size_t i = epoch_begin_; i < epoch_end_; ++i) {
        const Script::AppFrame& f = s_.frames_[i];
        if (f.cmd == cmd && f.number == number && !seen_[i]) return static_cast<long>(i);
    }
    return -1;
}

// The records of a frame that will not come now.
size_t Replay::give_up(size_t frame) {
    const Script::AppFrame& f = s_.frames_[frame];
    // A frame that came has its records scheduled, to be counted in sent_; counting them in
    // skipped_ too would upset played_out().
    if (seen_[frame]) return 0;
    seen_[frame] = true;
    skipped_ += f.dtu_end - f.dtu_begin;
    return f.dtu_end - f.dtu_begin;
}

// The application restarted where the capture did: what the part of the
// capture it leaves still waited for is given up, but for data frames,
// which may still come until the next start-up.
void Replay::enter_epoch(size_t restart) {
    size_t given_up = 0;
    for (size_t i = epoch_begin_; i < restart; ++i) {
        if (s_.frames_[i].cmd != DTU_CMD_DATA) given_up += give_up(i);
    }
    if (given_up > 0) {
        log_(plural(given_up, "record", "records") + " given up: the frames they answered never came before the restart");
    }
    epoch_begin_ = restart;
    // The search starts after the restart itself, or it would find that one again and leave the
    // epoch empty.
    epoch_end_ = next_restart(restart + 1);
}

// A new start-up: the data frames of the one before will not come.
void Replay::new_startup() {
    size_t given_up = 0;
    for (uint32_t i : s_.data_) {
        if (s_.frames_[i].startup < numbers_.startups) given_up += give_up(i);
    }
    if (given_up > 0) log_(plural(given_up, "record", "records") + " given up: the data they answered never came before the start-up");
}

void Replay::frame(uint8_t cmd, Clock::time_point now) {
    opened(now);
    const int startups = numbers_.startups;
    const int number = numbers_.next(cmd);
    // Done before the lookup, so that data left over from earlier start-ups is given up first;
    // frames of later start-ups are kept.
    if (numbers_.startups != startups) new_startup();
    // Only the first restart is tied this way. It returns before enter_epoch(), so the epoch that
    // began at frame 0 stays current and its frames can still be matched.
    if (cmd == DTU_CMD_RESTART && s_.headless_ && !start_tied_) {
        start_tied_ = true;
        log_("<- " + frame_text(cmd, number) + ": tied to the start of the capture, which has no restart before its first probe");
        return;
    }
    const long i = find_frame(cmd, number);
    if (i < 0) {
        log_("<- " + frame_text(cmd, number) + ": no counterpart in the capture; " + where());
        return;
    }
    if (cmd == DTU_CMD_RESTART) enter_epoch(static_cast<size_t>(i));
    const Script::AppFrame& f = s_.frames_[static_cast<size_t>(i)];
    seen_[static_cast<size_t>(i)] = true;
    reach(f.record, f.at);
    log_("<- " + frame_text(cmd, number) + ": as at " + seconds(f.at) + " into the capture, " +
         plural(f.dtu_end - f.dtu_begin, "record", "records") + " to send");
    // The delays count from the arrival now, not from the capture's clock, so a slower application
    // shifts its answers with it.
    schedule(f.dtu_begin, f.dtu_end, f.at, now);
}

std::optional<Record> Replay::take_due(Clock::time_point now) {
    // Only the lowest-numbered scheduled record is looked at; a later one that is already due
    // waits behind it, which keeps the capture's order.
    if (runs_.empty() || next_due() > now) return std::nullopt;
    const auto first = runs_.begin();
    const uint32_t j = first->first;
    const Run run = first->second;
    runs_.erase(first);
    // The rest keeps its base and ref, so a record taken late does not push back those after it:
    // taking 5 from the run 5 to 8 (end excluded) leaves 6 to 8 with the same due times.
    if (j + 1 < run.end) runs_.emplace(j + 1, run);
    const Script::DtuRecord& d = s_.dtu_[j];
    reach(d.record, d.at);
    ++sent_;
    if (played_out()) {
        log_("played out: " + plural(sent_, "record", "records") + " of the DTU's sent" +
             (skipped_ > 0 ? ", " + std::to_string(skipped_) + " given up" : ""));
    }
    const auto from = s_.bytes_.begin() + static_cast<long>(d.offset);
    return Record::from_direction(d.lead, {}, Bytes(from, from + d.size));
}

Replay::Clock::time_point Replay::next_due() const {
    if (runs_.empty()) return Clock::time_point::max();
    const auto& [j, run] = *runs_.begin();
    return run.base + delay(j, run.ref);
}

void Replay::reach(size_t record, int64_t at) {
    // Moves forward only, as a data frame matched late may lie before a point already reached.
    // Records count from 1, so 0 means nothing has been reached yet.
    if (record <= reached_) return;
    reached_ = record;
    reached_at_ = at;
}

std::string Replay::where() const {
    const std::string sent = std::to_string(sent_) + " of " + plural(s_.dtu_.size(), "DTU record", "DTU records") + " sent";
    if (reached_ == 0) return "at the start of the capture, " + sent;
    return "at record " + std::to_string(reached_) + " of " + std::to_string(s_.total_) + " (" + seconds(reached_at_) +
           " into the capture), " + sent;
}

}  // namespace zeldtu::tools
