// SPDX-License-Identifier: MIT
// One readable line for a frame, shared by the tools that show frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zeldtu::tools {

// "probe", "keep-alive", "config: baud 115200, data bits 8, parity none, ...",
// "data 5 bytes: 68 65 6C 6C 6F \"hello\"".
std::string describe(uint8_t cmd, std::span<const uint8_t> payload);

// "probe", or "command 0x09" for a command byte that has no name.
std::string command_name(uint8_t cmd);

// "none", "odd", "even", "space" or "mark", for parity 0 to 4 of the line byte.
const char* parity_name(int parity);

// "00 12 34", at most the first 16 bytes shown, then " ...".
std::string hex_list(std::span<const uint8_t> bytes);

// "3 bytes: 00 12 34": the count, then hex_list.
std::string hex_bytes(std::span<const uint8_t> bytes);

}  // namespace zeldtu::tools
