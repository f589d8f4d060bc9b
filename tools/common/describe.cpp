// SPDX-License-Identifier: MIT
#include "describe.hpp"

#include <cstdio>

#include "link/frame.hpp"

namespace zeldtu::tools {
namespace {

// Indexed by the parity code, in the same order as the letters "NOESM" in parse_line; the bound in
// parity_name has to follow the length of this table.
constexpr const char* kParityNames[] = {"none", "odd", "even", "space", "mark"};

// "68 65 6C", the first `shown` bytes, and " ..." when there are more.
std::string hex_shown(std::span<const uint8_t> p, size_t shown) {
    std::string hex;
    char t[4];
    for (size_t i = 0; i < p.size() && i < shown; ++i) {
        // The space goes before each byte but the first, so none trails. The buffer just fits a
        // space, two digits and the closing null.
        snprintf(t, sizeof t, i == 0 ? "%02X" : " %02X", p[i]);
        hex += t;
    }
    return p.size() > shown ? hex + " ..." : hex;
}

// Both halves stop at the same 64 bytes and each gets its own " ...", so a 70-byte payload is
// marked as cut after the hex and again after the text.
std::string hex_and_text(std::span<const uint8_t> p) {
    constexpr size_t kShown = 64;
    std::string text;
    for (size_t i = 0; i < p.size() && i < kShown; ++i) {
        // One character for each byte, so the text lines up with the hex by position; control
        // bytes become dots and never reach the terminal as such.
        text += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
    }
    return hex_shown(p, kShown) + " \"" + text + "\"" + (p.size() > kShown ? " ..." : "");
}

std::string describe_config(std::span<const uint8_t> p) {
    // The size has to be checked before first<kConfigPayload>(), which is undefined on a shorter
    // span.
    if (p.size() != kConfigPayload) return "config (" + std::to_string(p.size()) + " bytes, not 9)";
    const ConfigFields c = parse_config_payload(p.first<kConfigPayload>());
    const LineSettings l = parse_line_byte(c.line_byte);
    char out[200];
    snprintf(out, sizeof out,
             "config: baud %d, data bits %d, parity %s, stop bits %d, flag %d, word1 %u, word2 %u", c.baud,
             l.data_bits, parity_name(l.parity), l.stop_bits, l.line_flag, c.word1, c.word2);
    return out;
}

}  // namespace

const char* parity_name(int parity) { return parity >= 0 && parity <= 4 ? kParityNames[parity] : "unknown"; }

std::string command_name(uint8_t cmd) {
    // An unnamed command is not an error here: find_command gives null and the number stands in
    // for the name.
    if (const Command* c = find_command(cmd)) return c->name;
    char t[16];
    snprintf(t, sizeof t, "command 0x%02X", cmd);
    return t;
}

std::string hex_list(std::span<const uint8_t> bytes) { return hex_shown(bytes, 16); }

std::string hex_bytes(std::span<const uint8_t> bytes) {
    return std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte: " : " bytes: ") + hex_list(bytes);
}

std::string describe(uint8_t cmd, std::span<const uint8_t> payload) {
    const Command* c = find_command(cmd);
    // An unknown command leaves here with its number and size, so the code below can use c without
    // a check.
    if (c == nullptr) {
        char t[64];
        snprintf(t, sizeof t, "command 0x%02X, %zu bytes", cmd, payload.size());
        return payload.empty() ? std::string(t) : std::string(t) + ": " + hex_and_text(payload);
    }
    const std::string name = c->name;
    switch (cmd) {
        case DTU_CMD_DATA:
            // Data without bytes is said to be empty; the probe and the default case give the bare
            // name instead.
            if (payload.empty()) return name + ", empty";
            return name + " " + std::to_string(payload.size()) + " bytes: " + hex_and_text(payload);
        case DTU_CMD_CONFIG: return describe_config(payload);
        case DTU_CMD_PROBE:
            if (payload.empty()) return name;
            return name + " answer " + hex_and_text(payload);
        default:
            if (payload.empty()) return name;
            return name + ", " + std::to_string(payload.size()) + " bytes: " + hex_and_text(payload);
    }
}

}  // namespace zeldtu::tools
