// SPDX-License-Identifier: MIT
// zeldtu-cat --status FILE: the library's link counters as one JSON object
// in FILE, replaced whole (written to FILE.tmp, then renamed over FILE), so
// that a reader never finds half of one: at the start, once a second while
// they change, and at exit.
#pragma once

#include <chrono>

namespace zeldtu::cat {

using Clock = std::chrono::steady_clock;

// Starts keeping FILE, with the counters as they are; false (errno says
// why) when it cannot be written.
bool status_open(const char* path);

// The client woke up: the counters may have changed.  They are looked at,
// and written when they did, at most once a second.
void status_tick(Clock::time_point now);

// When the client should wake for the next look: Clock::time_point::max()
// when it has not woken since the last one, or keeps no status.
Clock::time_point status_due();

// The last write, at exit; safe in a signal handler.
void status_at_exit();

}  // namespace zeldtu::cat
