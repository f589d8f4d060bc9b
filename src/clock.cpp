// SPDX-License-Identifier: MIT
// The monotonic clock: the library's every reading of it and every sleep on
// it.  A file of its own, so that a test program can put a clock of its own
// in its place.
#include "sys.hpp"

namespace zeldtu::sys {

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

void sleep_until(const timespec& t) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

}  // namespace zeldtu::sys
