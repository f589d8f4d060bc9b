/*
 * Renders a frame's command and payload as one line of text, and reads numbers and line settings
 * from strings. describe() picks the wording by command and leaves payload bytes to hex_and_text
 * and the config fields to describe_config.
 */
#include "describe.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "link/frame.hpp"

namespace zeldtu::dtu {
namespace {

// Both tables are indexed by the parity code, so their order has to stay the same.
constexpr const char* kParityNames[] = {"none", "odd", "even", "space", "mark"};
constexpr char kParityLetters[] = "NOESM";

// Shows at most 64 bytes, as hex and then as text with a dot for what is not printable ASCII: 41
// 0A becomes 41 0A "A.". A longer payload gets "..." after both parts.
std::string hex_and_text(const std::vector<uint8_t>& p) {
    constexpr size_t kShown = 64;
    std::string hex, text;
    char t[4];
    for (size_t i = 0; i < p.size() && i < kShown; ++i) {
        snprintf(t, sizeof t, "%02X ", p[i]);
        hex += t;
        text += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
    }
    if (!hex.empty()) hex.pop_back();
    const char* more = p.size() > kShown ? " ..." : "";
    return hex + more + " \"" + text + "\"" + more;
}

std::string describe_config(const std::vector<uint8_t>& p) {
    // Has to come before the fixed-size span below, which would otherwise reach past a short
    // payload.
    if (p.size() != kConfigPayload) return "config (" + std::to_string(p.size()) + " bytes, not 9)";
    const ConfigFields c = parse_config_payload(std::span<const uint8_t, kConfigPayload>(p.data(), kConfigPayload));
    const LineSettings l = parse_line_byte(c.line_byte);
    char out[200];
    snprintf(out, sizeof out,
             "config: baud %d, data bits %d, parity %s, stop bits %d, flag %d, word1 %u, word2 %u", c.baud,
             l.data_bits, kParityNames[l.parity], l.stop_bits, l.line_flag, c.word1, c.word2);
    return out;
}

}  // namespace

std::string describe(uint8_t cmd, const std::vector<uint8_t>& payload) {
    switch (cmd) {
        case DTU_CMD_DATA:
            if (payload.empty()) return "data, empty";
            return "data " + std::to_string(payload.size()) + " bytes: " + hex_and_text(payload);
        case DTU_CMD_CONFIG: return describe_config(payload);
        case DTU_CMD_DOG: return "keep-alive";
        case DTU_CMD_PROBE:
            // The same command serves both ways: without a payload it is the question, with one
            // the answer.
            if (payload.empty()) return "probe";
            return "probe answer " + hex_and_text(payload);
        case DTU_CMD_RESTART: return "restart";
        default: {
            char t[64];
            snprintf(t, sizeof t, "command 0x%02X, %zu bytes", cmd, payload.size());
            return payload.empty() ? std::string(t) : std::string(t) + ": " + hex_and_text(payload);
        }
    }
}

bool parse_number(const char* s, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the base from the prefix, so "0x1F" is 31. end == s catches text without a
    // number, and errno an overflow.
    const long v = strtol(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_line(const std::string& s, int& data_bits, int& parity, int& stop_bits) {
    if (s.size() != 3 || s[0] < '5' || s[0] > '8' || (s[2] != '1' && s[2] != '2')) return false;
    for (int i = 0; i < 5; ++i) {
        // Either case is taken: "8e1" gives 8 data bits, parity 2 and 1 stop bit.
        if (toupper(static_cast<unsigned char>(s[1])) == kParityLetters[i]) {
            data_bits = s[0] - '0';
            parity = i;
            stop_bits = s[2] - '0';
            return true;
        }
    }
    return false;
}

}  // namespace zeldtu::dtu
