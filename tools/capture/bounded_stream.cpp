// SPDX-License-Identifier: MIT
#include "bounded_stream.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace zeldtu::tools {

FILE* BoundedStream::open() {
    FILE* f = fopencookie(this, "w", {nullptr, &BoundedStream::write, nullptr, &BoundedStream::close});
    if (f == nullptr && own_) {
        const int e = errno;
        ::close(fd_);
        errno = e;
    }
    return f;
}

void BoundedStream::start_waiting(Clock::duration patience) {
    patience_ = patience;
    give_up_at_ = Clock::now() + patience;
}

void BoundedStream::stop_waiting() {
    patience_ = Clock::duration::max();
    give_up_at_ = Clock::time_point::max();
}

// Waits for room, at most 100 ms at a time so that abandon is seen.
// False once the writing is given up.
bool BoundedStream::wait_for_room() {
    if (abandon_) {
        error_ = ETIMEDOUT;
        return false;
    }
    const auto now = Clock::now();
    if (now >= give_up_at_) {
        stalled_ = true;
        error_ = ETIMEDOUT;
        return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at_ - now).count();
    pollfd w{fd_, POLLOUT, 0};
    const int r = poll(&w, 1, static_cast<int>(std::min<long>(left, 100)));
    if (r < 0 && errno != EINTR) error_ = errno;
    return r > 0;
}

// The reader took something: it is slow at worst, and is waited for.
void BoundedStream::took_some() {
    ++taken_;
    if (patience_ != Clock::duration::max()) give_up_at_ = Clock::now() + patience_;
}

ssize_t BoundedStream::write(void* cookie, const char* p, size_t n) {
    auto* s = static_cast<BoundedStream*>(cookie);
    size_t done = 0;
    while (done < n && s->error_ == 0) {
        if (!s->wait_for_room()) continue;
        // No more than a pipe takes at once: a write after POLLOUT then
        // never blocks.
        const ssize_t k = ::write(s->fd_, p + done, std::min(n - done, static_cast<size_t>(PIPE_BUF)));
        if (k < 0 && errno != EINTR && errno != EAGAIN) s->error_ = errno;
        if (k > 0) {
            done += static_cast<size_t>(k);
            s->took_some();
        }
    }
    return static_cast<ssize_t>(done);  // short: stdio marks the stream failed
}

int BoundedStream::close(void* cookie) {
    auto* s = static_cast<BoundedStream*>(cookie);
    if (s->own_ && ::close(s->fd_) != 0 && s->error_ == 0) s->error_ = errno;
    return s->error_ == 0 ? 0 : -1;
}

}  // namespace zeldtu::tools
