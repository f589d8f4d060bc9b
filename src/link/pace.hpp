// SPDX-License-Identifier: MIT
// The line's pace: the writer hands the driver pieces of kPiece bytes on a
// schedule of their wire time at DTU_LINK_BAUD, and never queues more than
// its lead ahead of the wire.  The tap measures an application's writes
// against the same.
#pragma once

#include "zeldtu.h"

namespace zeldtu {

inline constexpr int kPiece = 16;

// One byte's wire time (10 bit periods): kByteNs nanoseconds and
// kByteNsRest / DTU_LINK_BAUD of one more.  The writer carries the fraction,
// so that its schedule is never ahead of the wire by the arithmetic however
// long it sends.
inline constexpr long kByteNs = static_cast<long>(10'000'000'000LL / DTU_LINK_BAUD);
inline constexpr long kByteNsRest = static_cast<long>(10'000'000'000LL % DTU_LINK_BAUD);
static_assert(kByteNs == 43402 && kByteNsRest * 9 == DTU_LINK_BAUD * 7, "43402 + 7/9 ns a byte at 230400 baud");

// Wire time of n bytes in nanoseconds, rounded down: for measures of the
// line, not for the writer's schedule.
constexpr long long wire_ns(long long n) { return n * 10'000'000'000LL / DTU_LINK_BAUD; }
static_assert(wire_ns(kPiece) == 694444 && wire_ns(9 * kPiece) == 6250000);
inline constexpr long kPieceNs = static_cast<long>(wire_ns(kPiece));

// The lead, how far ahead of the wire the writer may queue so that a late
// wake-up finds the line still busy, follows how late the thread's wake-ups
// come: a piece's wire time or two on a kernel that wakes on time, up to
// DTU_LEAD_MS on one whose sleeps end on a coarse tick.
inline constexpr long kLeadFloorNs = 2 * kPieceNs;
inline constexpr long kLeadBoundNs = DTU_LEAD_MS * 1000000L;
static_assert(kLeadFloorNs < kLeadBoundNs && DTU_LEAD_MS < DTU_QUIET_MS,
              "a lead the DTU could take for a quiet line would hide a stall");

// The most a writer so paced ever has queued ahead of the wire, the piece it
// has just handed over included.  The tap flags an application that gets
// further ahead.
inline constexpr int kMostAheadUs = DTU_LEAD_MS * 1000;

}  // namespace zeldtu
