// SPDX-License-Identifier: MIT
#include "wire_pace.hpp"

#include <algorithm>

#include "link/pace.hpp"

namespace zeldtu::tools {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The wire time of n bytes: the writer's pace.
std::chrono::nanoseconds wire_time(size_t n) { return std::chrono::nanoseconds(zeldtu::wire_ns(static_cast<long long>(n))); }
// How late the tap may read bytes that the application wrote: bytes read
// together may have been written this much earlier.  A tap kept from running
// for longer than this takes a paced writer for a fast one.
constexpr auto kReadLatency = milliseconds(20);

}  // namespace

long WirePace::read(size_t n, Clock::time_point now) {
    Clock::time_point from = std::max(busy_until_, now - kReadLatency);
    from = std::max(from, last_read_);
    last_read_ = now;
    busy_until_ = from + wire_time(n);
    const auto ahead = busy_until_ - now;
    if (ahead <= Clock::duration::zero()) too_fast_ = false;
    if (ahead <= microseconds(zeldtu::kMostAheadUs) || too_fast_) return 0;
    too_fast_ = true;
    return static_cast<long>(ahead / wire_time(1));
}

}  // namespace zeldtu::tools
