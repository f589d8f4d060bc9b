// SPDX-License-Identifier: MIT
// The simulator's event stream: one JSON object a line for everything the
// DTU sees and does (zeldtu-sim(1) gives the events and their fields).  The
// lines are written by a thread of their own (LineOutlet), so that a reader
// that falls behind never holds up the line: the DTU holds the line instead
// while the reader is far behind (backed_up), and events past the queue's
// bound are dropped and said by a "dropped" event.  A reader that has gone
// is said once on standard error, and the DTU goes on without its events.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_line.hpp"
#include "common/line_outlet.hpp"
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
    void unplugged(const std::string& device, double seconds, size_t dropped, size_t unread) override;
    void replugged(const std::string& device) override;
    void dropped(const std::string& what) override;

    uint64_t told() const override { return told_; }
    bool handed_on(uint64_t told) const override { return out_.delivered(told); }
    int handed_on_fd() const override { return out_.delivered_fd(); }
    // From half the queue's bound on, so that the DTU's own events fit.
    bool backed_up() const override { return out_.backlog() >= LineOutlet::kMostQueued / 2; }

private:
    // An event's line begun: its name and its time.
    JsonLine event(const char* name) const;
    void frame(const char* dir, uint8_t cmd, std::span<const uint8_t> payload);
    void fault_event(const char* dir, const char* name, const std::string& detail, std::span<const uint8_t> bytes);
    void config(std::span<const uint8_t> payload);
    void push(const JsonLine& line);
    void say_gone();

    // A stop waits this long for the reader to take what is queued.
    static constexpr std::chrono::milliseconds kFinishWithin{500};

    const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
    LineOutlet out_;
    std::atomic<uint64_t> told_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> gone_said_{false};
};

}  // namespace zeldtu::tools
