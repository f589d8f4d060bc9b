// SPDX-License-Identifier: MIT
// A stdio stream over a descriptor whose every wait is bounded, so that a
// reader that stops reading holds the writer only until the writing is
// given up: once the reader has taken nothing for the patience given, or
// at once when abandoned.  libpcap writes the capture through one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace zeldtu::tools {

class BoundedStream {
public:
    using Clock = std::chrono::steady_clock;
    // Writes to fd, closed with the stream if own (standard output stays
    // open).
    BoundedStream(int fd, bool own) : fd_(fd), own_(own) {}
    BoundedStream(const BoundedStream&) = delete;
    BoundedStream& operator=(const BoundedStream&) = delete;

    // The stdio stream over this one (null, errno set, when none can be
    // made: the descriptor is then closed here if own).  Closing it closes
    // the descriptor.
    FILE* open();
    // The first failure's errno, or 0.
    int error() const { return error_; }
    // Whether the reader took nothing for the patience given.
    bool stalled() const { return stalled_; }
    // How many writes the reader has taken.
    unsigned long taken() const { return taken_; }
    // While there is something to write: the reader may take nothing for
    // at most `patience`, from now and from each thing it takes.
    void start_waiting(Clock::duration patience);
    void stop_waiting();
    // What waits is not written: a wait ends within 100 ms.  Of any thread.
    void abandon() { abandon_ = true; }

private:
    bool wait_for_room();
    void took_some();
    static ssize_t write(void* cookie, const char* p, size_t n);
    static int close(void* cookie);

    const int fd_;
    const bool own_;
    int error_ = 0;
    bool stalled_ = false;
    // The writer thread's: while it has something to write, how long the
    // reader may take nothing, and when that runs out.
    Clock::duration patience_ = Clock::duration::max();
    Clock::time_point give_up_at_ = Clock::time_point::max();
    std::atomic<bool> abandon_{false};
    std::atomic<unsigned long> taken_{0};
};

}  // namespace zeldtu::tools
