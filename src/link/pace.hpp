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

}  // namespace zeldtu
