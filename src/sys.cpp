#include "sys.hpp"

namespace zeldtu::sys {

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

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

void sleep_until(const timespec& t) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

void sleep_ms(int ms) { sleep_until(add_ms(now(), ms)); }

}  // namespace zeldtu::sys
