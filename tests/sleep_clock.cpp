// SPDX-License-Identifier: MIT
// The library's clock for a test program that checks what the library
// writes, not when: time moves only as far as the library sleeps, so that
// a machine that keeps the test from running for a while cannot split a
// frame by the writer's stall rule (which the writer's and the pace's own
// tests check on clocks of their own).  Its sleeps return at once.
#include <atomic>

#include "sys.hpp"

namespace {

std::atomic<long long> virtual_ns{1'000'000'000LL};

long long to_ns(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

}  // namespace

namespace zeldtu::sys {

timespec now() {
    const long long ns = virtual_ns.load();
    return {static_cast<time_t>(ns / 1'000'000'000LL), static_cast<long>(ns % 1'000'000'000LL)};
}

void sleep_until(const timespec& t) {
    const long long until = to_ns(t);
    long long at = virtual_ns.load();
    while (at < until && !virtual_ns.compare_exchange_weak(at, until)) {
    }
}

}  // namespace zeldtu::sys
