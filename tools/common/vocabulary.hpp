// SPDX-License-Identifier: MIT
// What the simulated DTU and the tap both speak of: a line's two sides, the
// bytes of a whole frame, the names faults are told by and how long a quiet
// line takes to give a frame up.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "link/frame.hpp"

namespace zeldtu::tools {

using Bytes = std::vector<uint8_t>;

// The names faults are reported by, on the timeline and in the summary.
namespace fault {
inline constexpr const char* kStray = "stray bytes";           // outside any frame
inline constexpr const char* kBadSum = "bad check byte";        // header check byte wrong
inline constexpr const char* kRejected = "rejected command";    // command byte no receiver takes
inline constexpr const char* kCutShort = "cut short";           // line quiet mid-frame
inline constexpr const char* kUnanswered = "probe unanswered";  // no answer within a second
inline constexpr const char* kTooFast = "faster than the wire";
inline constexpr const char* kEmptyRun = "empty data frames";   // a run of them
}  // namespace fault

// A frame begun is given up once the line has been quiet this long.
inline constexpr std::chrono::milliseconds kQuietTime{DTU_QUIET_MS};

// The two sides of the line, each the receiver of what the other sends.
enum class Side { host, dtu };

// A whole frame as it came: its header, then its payload.
struct FrameBytes {
    std::span<const uint8_t> bytes;
    uint8_t cmd() const { return bytes[3]; }
    std::span<const uint8_t> payload() const { return bytes.subspan(kHeaderSize); }
};

}  // namespace zeldtu::tools
