// SPDX-License-Identifier: MIT
// Lines for a reader (a log, a timeline, an event stream) written by a
// thread of their own, so that a reader that falls behind or stops reading
// (a pipe nobody reads, a terminal held with Ctrl-S) never holds up the
// line.  What it holds queued is bounded: past the bound lines are dropped,
// counted, and said in the stream where they are missing, in the stream's
// own form, once the reader takes lines again.  A stop waits for the reader
// only so long, then breaks off a write it is blocked in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "wake.hpp"

namespace zeldtu::tools {

class LineOutlet {
public:
    // The most any stream of lines the tools write holds queued, in bytes.
    static constexpr size_t kMostQueued = 1 << 20;
    // How long a stop waits for the reader to take what is queued.
    static constexpr std::chrono::milliseconds kFinishWithin{300};
    // The line that says n lines were dropped where it stands (no newline).
    using SayDropped = std::function<std::string(uint64_t n)>;

    // Writes to fd (closed at the end if `own`).
    LineOutlet(int fd, bool own, SayDropped say_dropped, size_t most = kMostQueued);
    ~LineOutlet();  // finish()
    LineOutlet(const LineOutlet&) = delete;
    LineOutlet& operator=(const LineOutlet&) = delete;

    // Queues a line (without its newline).  Its number in the stream (from
    // 1), or 0 when it was dropped: the queue full, the reader gone, the
    // stream finished.
    uint64_t push(std::string line);
    // The same, formatted as printf formats.
    uint64_t pushf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Whether the line numbered n has been handed to the reader (a dropped
    // line counts as handed on once the lines queued before it are).
    bool delivered(uint64_t n) const { return n <= delivered_.load(); }
    // Readable each time more has been handed on.
    int delivered_fd() const { return progress_.fd(); }
    // Bytes queued and not yet handed on.
    size_t backlog() const;
    // Lines dropped so far.
    uint64_t dropped() const { return dropped_total_.load(); }
    // Empty while the reader is there; else why it is taken for gone.
    std::string failure() const;
    // Writes out the queue, waiting for the reader at most `within`; what
    // is left then is dropped and a blocked write broken off.  Lines pushed
    // afterwards are dropped.
    void finish(std::chrono::milliseconds within = kFinishWithin);

private:
    void run();
    bool write_all(const std::string& s);
    static size_t piece(std::string_view rest);
    void wait_writable();

    const int fd_;
    const bool own_;
    const SayDropped say_dropped_;
    const size_t most_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    size_t queued_ = 0;           // bytes in queue_ and in the batch being written
    uint64_t pushed_ = 0;         // numbers given, dropped lines included
    uint64_t dropped_unsaid_ = 0; // since the last said
    std::string failure_;
    bool finishing_ = false;
    bool done_ = false;
    std::atomic<bool> abandon_{false};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> dropped_total_{0};
    WakePipe progress_;
    std::thread thread_;
};

}  // namespace zeldtu::tools
