// SPDX-License-Identifier: MIT
// System call helpers shared by the library: one EINTR retry idiom and the
// monotonic clock arithmetic used for pacing and timeouts.  The clock helpers
// live out of line (sys.cpp): on a 32-bit board each inlined copy of the
// time arithmetic costs more than the call.
#pragma once

#include <cerrno>
#include <ctime>

namespace zeldtu::sys {

// Calls f until it stops failing with EINTR; returns its last result.
template <class F>
auto retry_eintr(F f) {
    for (;;) {
        auto r = f();
        if (!(r == -1 && errno == EINTR)) return r;
    }
}

inline constexpr long kNsPerSec = 1000000000L;

// The monotonic clock now (clock.cpp, with sleep_until).
timespec now();

// t plus ns, with ns below one second (which keeps it free of 64-bit
// division on 32-bit targets).
timespec add_ns(timespec t, long ns);

// t minus ns, with ns below one second.
timespec sub_ns(timespec t, long ns);

// t plus ms (0 or more).
timespec add_ms(timespec t, int ms);

// Whether a is earlier than b.
bool before(const timespec& a, const timespec& b);

// Milliseconds from a to b, rounded up, 0 when b is not after a.  Kept in
// 32-bit arithmetic: the spans measured here are short.
int ms_until(const timespec& a, const timespec& b);

// Nanoseconds from a to b, 0 when b is not after a, at most cap (below one
// second, so that it stays in 32 bits).
long ns_until(const timespec& a, const timespec& b, long cap);

// Sleeps until the monotonic clock reaches t; a signal does not shorten it.
void sleep_until(const timespec& t);

// Sleeps ms milliseconds from now, on the same terms.
void sleep_ms(int ms);

// Whether fd's line is gone: the port reports a hang-up or an error (a
// pseudo-terminal whose far end closed, a serial adapter unplugged), or fd is
// no open descriptor.
bool line_gone(int fd);

// Waits until the monotonic clock reaches t, as sleep_until() does, or until
// fd's line goes, which ends the wait at once.  Returns whether it went.
bool line_gone_before(int fd, const timespec& t);

}  // namespace zeldtu::sys
