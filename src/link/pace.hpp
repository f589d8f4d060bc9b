// SPDX-License-Identifier: MIT
// The line's pace: the writer hands the driver pieces of kPiece bytes, each
// on a schedule of its wire time at DTU_LINK_BAUD.  The tap measures an
// application's writes against the same.
#pragma once

#include "zeldtu.h"

namespace zeldtu {

inline constexpr int kPiece = 16;

// Wire time of n bytes (10 bit periods each), truncated to whole
// microseconds; n up to a piece or so (the arithmetic is in int).
constexpr int wire_us(int n) { return n * 10000000 / DTU_LINK_BAUD; }
static_assert(wire_us(kPiece) == 694 && wire_us(1) == 43 && wire_us(8) == 347);

// How far behind now a piece may still fall due: a caller that comes back
// within this of the previous call's end continues that call's schedule, so
// that back-to-back frames go out as one stream, and no piece is ever due
// earlier than this before now, so that a caller coming back late, or a
// piece handed over late, never makes a burst.
inline constexpr int kLeadUs = wire_us(kPiece);
// The most a writer so paced ever has queued ahead of the wire, the piece it
// has just handed over included.  The tap flags an application that gets
// further ahead.
inline constexpr int kMostAheadUs = kLeadUs + wire_us(kPiece);

}  // namespace zeldtu
