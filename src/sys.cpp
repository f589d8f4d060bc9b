// SPDX-License-Identifier: MIT
#include "sys.hpp"

#include <poll.h>

namespace zeldtu::sys {

timespec add_ns(timespec t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= kNsPerSec) {
        t.tv_nsec -= kNsPerSec;
        ++t.tv_sec;
    }
    return t;
}

timespec sub_ns(timespec t, long ns) {
    t.tv_nsec -= ns;
    while (t.tv_nsec < 0) {
        t.tv_nsec += kNsPerSec;
        --t.tv_sec;
    }
    return t;
}

timespec add_ms(timespec t, int ms) {
    t.tv_sec += ms / 1000;
    return add_ns(t, static_cast<long>(ms % 1000) * 1000000L);
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

int ms_until(const timespec& a, const timespec& b) {
    if (!before(a, b)) return 0;
    constexpr long kMaxSec = 1L << 20;
    long sec = static_cast<long>(b.tv_sec - a.tv_sec);
    long nsec = b.tv_nsec - a.tv_nsec;
    if (nsec < 0) {
        nsec += kNsPerSec;
        --sec;
    }
    if (sec > kMaxSec) sec = kMaxSec;
    return static_cast<int>(sec * 1000 + (nsec + 999999) / 1000000);
}

long ns_until(const timespec& a, const timespec& b, long cap) {
    if (!before(a, b)) return 0;
    if (b.tv_sec - a.tv_sec > 1) return cap;
    const long ns = (b.tv_sec == a.tv_sec ? 0 : kNsPerSec) + b.tv_nsec - a.tv_nsec;
    return ns < cap ? ns : cap;
}

void sleep_ms(int ms) { sleep_until(add_ms(now(), ms)); }

namespace {

// One look at fd that asks for no event: poll reports a hang-up, an error
// and a closed descriptor whatever is asked for.  Waits up to ms (-1 for
// ever); returns 1 when the line is gone, 0 at the end of the wait, -1 when
// poll failed.
int poll_gone(int fd, int ms) {
    pollfd p{fd, 0, 0};
    const int r = poll(&p, 1, ms);
    if (r <= 0) return r;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
}

}  // namespace

bool line_gone(int fd) { return retry_eintr([&] { return poll_gone(fd, 0); }) == 1; }

// poll's timeout, rounded up to whole milliseconds, never ends before t: its
// end is the end of the wait.  Only a signal makes it look again.
bool line_gone_before(int fd, const timespec& t) {
    const int r = retry_eintr([&] { return poll_gone(fd, ms_until(now(), t)); });
    if (r < 0) sleep_until(t);  // no way to watch the port: the wait still holds
    return r == 1;
}

}  // namespace zeldtu::sys
