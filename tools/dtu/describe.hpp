// What the simulator and the client share: one readable line for a frame,
// and the parsing of their option values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeldtu::dtu {

// "probe", "keep-alive", "config: baud 115200, data bits 8, parity none, ...",
// "data 5 bytes: 68 65 6C 6C 6F \"hello\"".
std::string describe(uint8_t cmd, const std::vector<uint8_t>& payload);

// Parses "8N1"-style line settings: data bits 5-8, parity N/O/E/S/M, stop
// bits 1-2.  Fills the parity code (0 none, 1 odd, 2 even, 3 space, 4 mark).
bool parse_line(const std::string& s, int& data_bits, int& parity, int& stop_bits);

// Parses a whole decimal, hex (0x) or octal number within lo..hi.
bool parse_number(const char* s, long lo, long hi, long& out);

}  // namespace zeldtu::dtu
