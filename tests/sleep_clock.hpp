// SPDX-License-Identifier: MIT
// The clock of sleep_clock.cpp, for a test program that links it: time
// moves only as far as the library sleeps, or the test moves it.
#pragma once

namespace zt {

// Moves the library's clock on by ns (0 or more).
void advance_clock_ns(long long ns);

}  // namespace zt
