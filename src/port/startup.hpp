// SPDX-License-Identifier: MIT
// The start-up's handshake: its cadence and the answer it looks for.  The
// start-up keeps them; the tools that follow a start-up from outside (the
// client's progress, the tap) read them from here.
#pragma once

namespace zeldtu::startup {

// A cycle: the restart frame, kRestartSettleSeconds for the DTU, then
// kTriesPerCycle tries (a keep-alive and a probe) kAnswerWaitSeconds apart;
// the last try is followed by the next cycle's restart.
inline constexpr int kTriesPerCycle = 12;
inline constexpr unsigned kRestartSettleSeconds = 2;
inline constexpr unsigned kAnswerWaitSeconds = 1;
inline constexpr unsigned kCycleSeconds = kRestartSettleSeconds + (kTriesPerCycle - 1) * kAnswerWaitSeconds;
static_assert(kCycleSeconds == 13);
// The longest a start-up takes against a DTU that answers a probe at once:
// the first try finds nothing yet, the second takes the answer.  An answer
// already waiting at the first try's read makes it a try shorter; a DTU that
// sends other frames meanwhile makes it longer (each try takes one frame).
inline constexpr unsigned kPromptSeconds = kRestartSettleSeconds + 2 * kAnswerWaitSeconds;
static_assert(kPromptSeconds == 4);

// A configuration frame or init text frame that did not go out whole (a
// stall of the sending thread split it, or the line's flow control held it)
// was given up by the DTU: it is sent again, after the quiet the DTU needs
// to have given the half up, this many times in all at most.
inline constexpr int kFrameTries = 3;

// Whether the DTU answered a probe: the answer's first payload byte (with the
// byte after it, which the start-up keeps 0, as the high byte) is 0x01, bit 7
// aside, or 0x51.
constexpr bool is_answer(unsigned v) { return (v & ~0x80u) == 0x0001 || v == 0x0051; }

}  // namespace zeldtu::startup
