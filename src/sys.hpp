// System call helpers shared by the library: one EINTR retry idiom and the
// monotonic clock arithmetic used for pacing and timeouts.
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

inline timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// ns is below one second in every use, which keeps this free of 64-bit
// division on 32-bit targets.
inline timespec add_ns(timespec t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= kNsPerSec) {
        t.tv_nsec -= kNsPerSec;
        ++t.tv_sec;
    }
    return t;
}

inline timespec add_ms(timespec t, int ms) {
    t.tv_sec += ms / 1000;
    return add_ns(t, static_cast<long>(ms % 1000) * 1000000L);
}

inline bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Milliseconds from a to b, rounded up, 0 when b is not after a.  Kept in
// 32-bit arithmetic: the spans measured here are short.
inline int ms_until(const timespec& a, const timespec& b) {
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

// Sleeps until the monotonic clock reaches t; a signal does not shorten it.
inline void sleep_until(const timespec& t) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

}  // namespace zeldtu::sys
