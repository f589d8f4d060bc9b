// SPDX-License-Identifier: MIT
// The simulator's event stream: one JSON object a line for everything the
// DTU sees and does (zeldtu-sim(1) gives the events and their fields).  The
// lines are written by a thread of its own, so that a reader that falls
// behind never holds up the line; a reader that has gone is said once on
// standard error, and the DTU goes on without its events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.hpp"
#include "common/vocabulary.hpp"
#include "dtu.hpp"

namespace zeldtu::tools {

class EventStream final : public DtuEvents {
public:
    // Writes to fd, which it closes when done.
    explicit EventStream(int fd);
    ~EventStream() override;  // finish()
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The line is up: the terminal's path, and the link to it (none yet).
    void started(std::string_view device, std::optional<std::string_view> link);
    // A control line not taken: the line, its command (none if it had none
    // that could be read) and why.
    void error(std::string_view line, std::optional<std::string_view> command, std::string_view reason);
    void accepted(std::string_view line, std::string_view command);
    // "stop", then everything queued is written and the thread ends.
    void finish();

    void received(const Frame& f) override;
    void sent(uint8_t cmd, std::span<const uint8_t> payload) override;
    void sent_record(const Record& r, const std::string& where) override;
    void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override;
    void sent_fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override;
    void silent(double seconds) override;
    void unplugged(const std::string& device, double seconds, size_t dropped) override;
    void replugged(const std::string& device) override;

private:
    // An event's line begun: its name and its time.
    JsonLine event(const char* name) const;
    void frame(const char* dir, uint8_t cmd, std::span<const uint8_t> payload);
    void fault_event(const char* dir, const char* name, const std::string& detail, std::span<const uint8_t> bytes);
    void config(std::span<const uint8_t> payload);
    void push(const JsonLine& line);
    void write_lines();
    bool write_all(const std::string& s);

    const int fd_;
    const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool finishing_ = false;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace zeldtu::tools
