// SPDX-License-Identifier: MIT
#include "line_outlet.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>

namespace zeldtu::tools {

namespace {

// Sent to the writer thread to break off a write the reader keeps blocked:
// a signal whose default is to be ignored, caught without SA_RESTART, so
// that the write returns.
constexpr int kBreakOff = SIGURG;

void on_break_off(int) {}

void catch_break_off() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_break_off;
        sigemptyset(&sa.sa_mask);
        sigaction(kBreakOff, &sa, nullptr);
    });
}

}  // namespace

LineOutlet::LineOutlet(int fd, bool own, SayDropped say_dropped, size_t most)
    : fd_(fd), own_(own), say_dropped_(std::move(say_dropped)), most_(most) {
    catch_break_off();
    progress_.open();
    thread_ = std::thread([this] { run(); });
}

LineOutlet::~LineOutlet() {
    finish();
    if (own_) close(fd_);
}

uint64_t LineOutlet::push(std::string line) {
    line += '\n';
    uint64_t n = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        n = ++pushed_;
        if (finishing_ || !failure_.empty() || queued_ + line.size() > most_) {
            ++dropped_unsaid_;
            ++dropped_total_;
            return 0;
        }
        queued_ += line.size();
        queue_.push_back(std::move(line));
    }
    cv_.notify_one();
    return n;
}

uint64_t LineOutlet::pushf(const char* format, ...) {
    va_list a;
    va_start(a, format);
    va_list again;
    va_copy(again, a);
    const int n = vsnprintf(nullptr, 0, format, a);
    va_end(a);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return push(std::move(text));
}

size_t LineOutlet::backlog() const {
    std::lock_guard<std::mutex> g(m_);
    return queued_;
}

std::string LineOutlet::failure() const {
    std::lock_guard<std::mutex> g(m_);
    return failure_;
}

// The lines are written in batches; lines dropped while a batch was written
// are said after it, where they are missing.
void LineOutlet::run() {
    sigset_t break_off;
    sigemptyset(&break_off);
    sigaddset(&break_off, kBreakOff);
    pthread_sigmask(SIG_UNBLOCK, &break_off, nullptr);
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
        cv_.wait(g, [this] { return !queue_.empty() || dropped_unsaid_ > 0 || finishing_; });
        if (abandon_ || (queue_.empty() && dropped_unsaid_ == 0)) break;
        std::string batch;
        while (!queue_.empty()) {
            batch += queue_.front();
            queue_.pop_front();
        }
        const size_t size = batch.size();
        const uint64_t through = pushed_;
        if (dropped_unsaid_ > 0 && failure_.empty()) {
            batch += say_dropped_(dropped_unsaid_) + '\n';
            dropped_unsaid_ = 0;
        }
        g.unlock();
        const bool ok = failure_.empty() && write_all(batch);
        g.lock();
        queued_ -= size;
        if (!ok && failure_.empty()) failure_ = abandon_ ? "not taken in time" : strerror(errno);
        delivered_ = through;
        progress_.wake();
        if (!failure_.empty()) dropped_unsaid_ = 0;
    }
    dropped_total_ += queue_.size();
    queue_.clear();
    queued_ = 0;
    delivered_ = pushed_;
    done_ = true;
    progress_.wake();
    cv_.notify_all();
}

// At most PIPE_BUF bytes, ending with a line where one ends within them:
// another writer of the same descriptor (a message of the tool's own) then
// never lands inside a line.
size_t LineOutlet::piece(std::string_view rest) {
    if (rest.size() <= PIPE_BUF) return rest.size();
    const size_t end = rest.rfind('\n', PIPE_BUF - 1);
    return end == std::string_view::npos ? PIPE_BUF : end + 1;
}

// Waits for room first, so that a reader that stops reading holds a write
// only rarely (another writer of the same pipe took the room); pieces of
// at most PIPE_BUF go into a pipe whole once there is room.
bool LineOutlet::write_all(const std::string& s) {
    for (size_t done = 0; done < s.size();) {
        wait_writable();
        if (abandon_) return false;
        const ssize_t w = write(fd_, s.data() + done, piece(std::string_view(s).substr(done)));
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
    return true;
}

void LineOutlet::wait_writable() {
    constexpr int kLookMs = 100;  // abandon_ is looked at this often
    while (!abandon_) {
        pollfd p{fd_, POLLOUT, 0};
        const int r = poll(&p, 1, kLookMs);
        if (r > 0 || (r < 0 && errno != EINTR)) return;
    }
}

void LineOutlet::finish(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> g(m_);
    if (!thread_.joinable()) return;
    finishing_ = true;
    cv_.notify_all();
    if (!cv_.wait_for(g, within, [this] { return done_; })) {
        abandon_ = true;
        cv_.notify_all();
        while (!cv_.wait_for(g, std::chrono::milliseconds(10), [this] { return done_; })) {
            pthread_kill(thread_.native_handle(), kBreakOff);
        }
    }
    g.unlock();
    thread_.join();
}

}  // namespace zeldtu::tools
