// What one record of a capture is, read on its own by the tap's recogniser:
// the frame it holds, or the faults its bytes show, in the words of the
// spy's timeline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tap.hpp"

namespace zeldtu::tools {

// The direction byte that leads every record of a capture.
constexpr uint8_t direction_byte(Side to) { return to == Side::dtu ? 0 : 1; }
constexpr Side side_of_direction(uint8_t b) { return b == 0 ? Side::dtu : Side::host; }

struct RecordReading {
    int frame_command = -1;         // a whole frame: its command
    std::vector<std::string> says;  // "probe", "FAULT stray bytes: 2 bytes: 60 61", ...
};

// bytes: a record's bytes after its direction byte, sent to the side `to`.
RecordReading read_record(Side to, std::span<const uint8_t> bytes);

}  // namespace zeldtu::tools
