// One readable line for a frame, shared by the tools that show frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeldtu::tools {

// "probe", "keep-alive", "config: baud 115200, data bits 8, parity none, ...",
// "data 5 bytes: 68 65 6C 6C 6F \"hello\"".
std::string describe(uint8_t cmd, const std::vector<uint8_t>& payload);

// "3 bytes: 00 12 34", at most the first 16 shown.
std::string hex_bytes(const uint8_t* p, size_t n);

}  // namespace zeldtu::tools
