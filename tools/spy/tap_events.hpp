// SPDX-License-Identifier: MIT
// The tap's event stream (zeldtu-spy --events): the timeline's frames and
// faults, and what happens to the line, one JSON object a line in the
// simulator's form (zeldtu-spy(1) gives the events and their fields), so
// that a test reads what the tap saw without parsing its words.  Written
// off the relay's path (LineOutlet): a reader that falls behind costs
// events, said by a "dropped" event where they are missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_line.hpp"
#include "common/link_counters.hpp"
#include "common/line_outlet.hpp"

namespace zeldtu::tools {

class TapEvents {
public:
    using Clock = std::chrono::steady_clock;
    // Writes to fd, which it closes when done; times from start.
    TapEvents(int fd, Clock::time_point start);

    void started(std::string_view device, std::string_view terminal, std::optional<std::string_view> link);
    // dir: "app>dtu" or "dtu>app".
    void frame(const char* dir, uint8_t cmd, std::span<const uint8_t> payload);
    void fault(const char* dir, const char* name, std::string_view detail, std::span<const uint8_t> bytes);
    // The DTU's device gone, the application's terminal hung up: the bytes
    // passed on that it had not read, and those it wrote that the tap had
    // not read.
    void unplugged(std::string_view device, size_t unread, size_t unrelayed);
    // The device back, the application's new terminal.
    void replugged(std::string_view device, std::string_view terminal);
    void late(std::chrono::milliseconds by);
    // The tap's own words on what it saw, of one way (null: of the tap).
    void note(const char* dir, std::string_view text);
    // The summary's figures, then everything queued written (for as long as
    // a stop waits).
    struct Summary {
        std::map<std::string, long> frames, bytes, never_passed_on, faults;
        LinkCounts link;  // by the library's counter names
        uint64_t timeline_dropped = 0;
    };
    void finish(const Summary& s);

private:
    JsonLine event(const char* name) const;
    void push(const JsonLine& line) { out_.push(line.str()); }

    const Clock::time_point start_;
    LineOutlet out_;
};

}  // namespace zeldtu::tools
