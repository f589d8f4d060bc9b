// SPDX-License-Identifier: MIT
// The link's counters, counted where the writer and the receiver decide
// what became of a frame: plain additions to a process global, no system
// call of their own.
#pragma once

#include <cerrno>
#include <cstdint>

#include "zeldtu.h"

namespace zeldtu {

// The record by a name of its own: the call of the same name hides it.
using Counters = struct zeldtu_counters;
extern Counters counts;

inline void count(uint64_t Counters::*field, uint64_t n = 1) { counts.*field += n; }

// A frame split by a stall of the sending thread that held it ms.
inline void count_split(uint64_t ms) {
    ++counts.frames_split;
    if (ms > counts.longest_stall_ms) counts.longest_stall_ms = ms;
}

// The line seen gone.  A port that went stays gone, and the calls that find
// it so are many: the first one counts.
inline void count_hangup() { counts.hangups = 1; }

// Whether a failed read or write with this errno means the line is gone (an
// unplugged adapter, a pseudo-terminal whose far end closed).
inline bool gone_errno(int e) { return e == EIO || e == ENXIO || e == ENODEV || e == EPIPE; }

// All counts back to 0, the kernel's taken from now on for fd.
void start_counting(int fd);

// fd is being closed: the kernel's counts are read a last time and kept.
void stop_counting(int fd);

}  // namespace zeldtu
