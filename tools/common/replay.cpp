/*
 * Splits a capture at construction into the application's frames and the DTU's records, then
 * matches live frames against the first to release entries of the second. A live frame is
 * numbered, looked up and marked seen, and its tied records get due times and enter waiting_;
 * take_due hands them out one a call. Capture and live traffic go through the same counting code,
 * which is what makes their numbers comparable. Neither list grows after construction, so the
 * indices kept into them stay valid. A frame once seen, whether matched or given up, is not
 * matched again.
 */
#include "replay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "describe.hpp"
#include "link/frame.hpp"

namespace zeldtu::tools {

namespace {

std::string seconds(std::chrono::microseconds us) {
    char t[32];
    snprintf(t, sizeof t, "%.3f s", std::chrono::duration<double>(us).count());
    return t;
}

std::string plural(size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Times from the capture's first record.
std::chrono::microseconds since(const timeval& first, const timeval& at) {
    // Rounded, not truncated, so a product of 531999.9999 counts as 532000 microseconds.
    return std::chrono::microseconds(std::llround(seconds_between(first, at) * 1e6));
}

}  // namespace


// Counts one frame and returns its number. After restart, probe, data, data, restart, data the
// last data frame is number 3, as no probe followed the second restart; a further restart, probe,
// data begins start-up 2 and its data frame is number 1. Commands other than these three leave
// after_restart alone, so one sent between restart and probe does not prevent a start-up. A
// restart always gets number 1, its counter having just been cleared.
int Replay::Numbering::next(uint8_t cmd) {
    if (cmd == DTU_CMD_RESTART) {
        since_restart.fill(0);
        after_restart = true;
    } else if (cmd == DTU_CMD_PROBE && after_restart) {
        data = 0;
        ++startups;
        after_restart = false;
    }
    if (cmd != DTU_CMD_DATA) return ++since_restart[cmd];
    after_restart = false;
    return ++data;
}

Replay::Replay(std::vector<Record> records, Log log) : log_(std::move(log)), total_(records.size()) {
    Numbering numbers;
    std::chrono::microseconds first_untied{0};
    for (size_t i = 0; i < records.size(); ++i) {
        Record& rec = records[i];
        const auto at = since(records.front().at, rec.at);
        if (rec.to == Side::dtu) {
            const int command = rec.command();
            if (command < 0) continue;  // bytes of a fault: nothing to tie to
            const auto cmd = static_cast<uint8_t>(command);
            const int number = numbers.next(cmd);
            // Stored before the push_back below, so frames_.size() is the index this frame is
            // about to get.
            if (cmd == DTU_CMD_DATA) data_frames_[{numbers.startups, number}] = frames_.size();
            frames_.push_back({cmd, number, numbers.startups, at, i + 1, {}});
            continue;
        }
        const size_t j = dtu_.size();
        std::chrono::microseconds delay{0};
        if (frames_.empty()) {
            if (untied_.empty()) first_untied = at;
            delay = at - first_untied;
            untied_.push_back(j);
        } else {
            delay = at - frames_.back().at;
            frames_.back().dtu.push_back(j);
        }
        // Record times that run backwards would give a negative delay; it is held at zero.
        dtu_.push_back({at, std::max(delay, std::chrono::microseconds(0)), std::move(rec), i + 1});
    }
    due_.resize(dtu_.size(), Clock::time_point::max());
    epoch_end_ = next_restart(0);
}

// The first restart frame of the capture from `from` on, or the end.
size_t Replay::next_restart(size_t from) const {
    for (size_t i = from; i < frames_.size(); ++i) {
        if (frames_[i].cmd == DTU_CMD_RESTART) return i;
    }
    return frames_.size();
}

void Replay::opened(Clock::time_point now) {
    // frame() calls this as well, so the flag keeps the untied records from being scheduled a
    // second time.
    if (opened_) return;
    opened_ = true;
    if (untied_.empty()) return;
    log_("the application opened the line: " + plural(untied_.size(), "record", "records") +
         " from before its first frame to send");
    schedule(untied_, now);
}

void Replay::schedule(const std::vector<size_t>& records, Clock::time_point now) {
    for (size_t j : records) {
        due_[j] = now + dtu_[j].delay;
        waiting_.insert(j);
    }
}

// "probe #3": the application's third probe since its last restart.
std::string Replay::frame_text(uint8_t cmd, int number) const { return command_name(cmd) + " #" + std::to_string(number); }

long Replay::find_frame(uint8_t cmd, int number) const {
    if (cmd == DTU_CMD_DATA) {
        const auto f = data_frames_.find({numbers_.startups, number});
        return f == data_frames_.end() || frames_[f->second].seen ? -1 : static_cast<long>(f->second);
    }
    if (cmd == DTU_CMD_RESTART) {
        // Looks beyond epoch_end_, since the restart sought is the one that ends the current
        // epoch. Every restart is number 1, so order alone picks it: the first one not yet seen.
        for (size_t i = epoch_begin_; i < frames_.size(); ++i) {
            if (frames_[i].cmd == DTU_CMD_RESTART && !frames_[i].seen) return static_cast<long>(i);
        }
        return -1;
    }
    for (size_t i = epoch_begin_; i < epoch_end_; ++i) {
        if (frames_[i].cmd == cmd && frames_[i].number == number && !frames_[i].seen) return static_cast<long>(i);
    }
    return -1;
}

// The records of a frame that will not come now.
size_t Replay::give_up(size_t frame) {
    AppFrame& f = frames_[frame];
    // A seen frame yields 0: its records are already scheduled or counted, and counting them again
    // would push sent_ + skipped_ past the total that played_out() compares with.
    if (f.seen) return 0;
    f.seen = true;
    for (size_t j : f.dtu) dtu_[j].skipped = true;
    skipped_ += f.dtu.size();
    return f.dtu.size();
}

// The application restarted where the capture did: what the part of the
// capture it leaves still waited for is given up, but for data frames,
// which may still come until the next start-up.
void Replay::enter_epoch(size_t restart) {
    size_t given_up = 0;
    for (size_t i = epoch_begin_; i < restart; ++i) {
        if (frames_[i].cmd != DTU_CMD_DATA) given_up += give_up(i);
    }
    if (given_up > 0) {
        log_(plural(given_up, "record", "records") + " given up: the frames they answered never came before the restart");
    }
    epoch_begin_ = restart;
    epoch_end_ = next_restart(restart + 1);
}

void Replay::frame(uint8_t cmd, Clock::time_point now) {
    opened(now);
    const int startups = numbers_.startups;
    // Counted before the lookup, so a frame without a counterpart uses up its number too: after an
    // unmatched probe #3 the next is #4.
    const int number = numbers_.next(cmd);
    if (numbers_.startups != startups) {
        // A new start-up: the data frames of the one before will not come.
        size_t given_up = 0;
        for (const auto& [key, i] : data_frames_) {
            if (key.first < numbers_.startups) given_up += give_up(i);
        }
        if (given_up > 0) log_(plural(given_up, "record", "records") + " given up: the data they answered never came before the start-up");
    }
    const long i = find_frame(cmd, number);
    if (i < 0) {
        log_("<- " + frame_text(cmd, number) + ": no counterpart in the capture; " + where());
        return;
    }
    if (cmd == DTU_CMD_RESTART) enter_epoch(static_cast<size_t>(i));
    AppFrame& f = frames_[static_cast<size_t>(i)];
    f.seen = true;
    reach(f.record, f.at);
    log_("<- " + frame_text(cmd, number) + ": as at " + seconds(f.at) + " into the capture, " +
         plural(f.dtu.size(), "record", "records") + " to send");
    schedule(f.dtu, now);
}

// Looks at the lowest waiting index only, which is what keeps the capture's order. If record 4 is
// due at 2.0 s and record 5 at 1.5 s, nothing goes out until 2.0 s; then 4 is returned, and 5 by
// the next call. The pointer leads into dtu_, so it must not outlive the Replay.
const Record* Replay::take_due(Clock::time_point now) {
    if (waiting_.empty() || due_[*waiting_.begin()] > now) return nullptr;
    const size_t j = *waiting_.begin();
    waiting_.erase(waiting_.begin());
    reach(dtu_[j].record, dtu_[j].at);
    ++sent_;
    if (played_out()) {
        log_("played out: " + plural(sent_, "record", "records") + " of the DTU's sent" +
             (skipped_ > 0 ? ", " + std::to_string(skipped_) + " given up" : ""));
    }
    return &dtu_[j].what;
}

Replay::Clock::time_point Replay::next_due() const {
    return waiting_.empty() ? Clock::time_point::max() : due_[*waiting_.begin()];
}

void Replay::reach(size_t record, std::chrono::microseconds at) {
    if (record <= reached_) return;
    reached_ = record;
    reached_at_ = at;
}

std::string Replay::where() const {
    const std::string sent = std::to_string(sent_) + " of " + plural(dtu_.size(), "DTU record", "DTU records") + " sent";
    if (reached_ == 0) return "at the start of the capture, " + sent;
    return "at record " + std::to_string(reached_) + " of " + std::to_string(total_) + " (" + seconds(reached_at_) +
           " into the capture), " + sent;
}

}  // namespace zeldtu::tools
