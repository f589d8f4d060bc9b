// SPDX-License-Identifier: MIT
// The library's clock for a test program that checks what the library
// writes, not when: time moves only as far as the library sleeps, so that
// a machine that keeps the test from running for a while cannot split a
// frame by the writer's stall rule (which the writer's and the pace's own
// tests check on clocks of their own).  Its sleeps return at once, and a
// test may move it on itself.  The library is called from the test's own
// thread alone.
#include "sleep_clock.hpp"

#include "sys.hpp"

namespace {

long long virtual_ns = 1'000'000'000LL;

long long to_ns(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

}  // namespace

void zt::advance_clock_ns(long long ns) { virtual_ns += ns; }

namespace zeldtu::sys {

timespec now() {
    return {static_cast<time_t>(virtual_ns / 1'000'000'000LL), static_cast<long>(virtual_ns % 1'000'000'000LL)};
}

void sleep_until(const timespec& t) {
    if (to_ns(t) > virtual_ns) virtual_ns = to_ns(t);
}

}  // namespace zeldtu::sys
