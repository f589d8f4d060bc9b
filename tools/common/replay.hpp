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
// the capture's order.  A frame the capture has no counterpart for is said
// on the log, and the replay goes on with the next frame it can tie.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "record.hpp"

namespace zeldtu::tools {

class Replay {
public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string&)>;

    // The DTU's records (those to the application) are played; the
    // application's records that are whole frames are what they wait for.
    Replay(std::vector<Record> records, Log log);

    // The application's first byte.
    void opened(Clock::time_point now);
    // A whole frame from the application, as it arrives.
    void frame(uint8_t cmd, Clock::time_point now);

    // The next DTU record due by now, in the capture's order, or null.  It
    // counts as sent.
    const Record* take_due(Clock::time_point now);
    // When the next record falls due; Clock::time_point::max() while none is
    // waiting for its time.
    Clock::time_point next_due() const;
    // Every DTU record sent, or given up with the frame it waited for.
    bool played_out() const { return sent_ + skipped_ == dtu_.size(); }
    // "at record 12 of 240 (0.532 s into the capture), 5 of 120 DTU records
    // sent": the furthest the application's frames and the records sent
    // have come.
    std::string where() const;
    size_t records() const { return dtu_.size(); }

    // The numbers the application's frames are known by, counted alike on
    // both sides.
    struct Numbering {
        std::array<int, 256> since_restart{};
        int data = 0;     // data frames since the last start-up
        int startups = 0;
        bool after_restart = false;  // a restart with neither a probe nor data since
        int next(uint8_t cmd);
    };

private:
    struct AppFrame {
        uint8_t cmd;
        int number;  // as Numbering counts it
        int startup;  // for a data frame: the start-up it belongs to
        std::chrono::microseconds at;
        size_t record;  // its place among the capture's records, from 1
        std::vector<size_t> dtu;  // the records tied to it
        bool seen = false;
    };
    struct DtuRecord {
        std::chrono::microseconds at;
        std::chrono::microseconds delay;  // after the frame it is tied to, or after the first untied record
        Record what;  // as the capture holds it
        size_t record;  // its place among the capture's records, from 1
        bool skipped = false;
    };
    void schedule(const std::vector<size_t>& records, Clock::time_point now);
    long find_frame(uint8_t cmd, int number) const;
    size_t next_restart(size_t from) const;
    void enter_epoch(size_t restart);
    void reach(size_t record, std::chrono::microseconds at);
    std::string frame_text(uint8_t cmd, int number) const;

    Log log_;
    size_t total_ = 0;  // records in the capture
    std::vector<AppFrame> frames_;
    std::vector<DtuRecord> dtu_;
    std::vector<size_t> untied_;  // records before the first application frame
    std::vector<Clock::time_point> due_;
    std::set<size_t> waiting_;    // scheduled, by their order in the capture
    // The part of the capture the application is in: from a restart frame
    // (or the start) to the next one.
    size_t epoch_begin_ = 0, epoch_end_ = 0;
    Numbering numbers_;  // the application's frames so far
    std::map<std::pair<int, int>, size_t> data_frames_;  // (start-up, number) -> the capture's data frame
    size_t give_up(size_t frame);
    bool opened_ = false;
    size_t sent_ = 0, skipped_ = 0;
    size_t reached_ = 0;  // the furthest record, from 1
    std::chrono::microseconds reached_at_{0};
};

}  // namespace zeldtu::tools
