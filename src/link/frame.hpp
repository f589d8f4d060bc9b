// SPDX-License-Identifier: MIT
// The frame format: the one definition of the header layout, the command
// codes, the fixed command frames and the configuration payload.  The writer,
// sender, receiver, start-up and the simulator all build and read frames
// through what is here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zeldtu.h"

namespace zeldtu {

inline constexpr std::array<uint8_t, 3> kSync = {0x55, 0xFF, 0xAA};
inline constexpr uint8_t kFixedByte = 0x01;
inline constexpr int kHeaderSize = 8;
inline constexpr int kMaxPayload = DTU_FRAME_MAX - kHeaderSize;  // 20472
inline constexpr int kSendPiece = 250;  // payload bytes per frame in zeldtu_send_data

using Header = std::array<uint8_t, kHeaderSize>;

constexpr uint8_t header_sum(uint8_t len_lo, uint8_t len_hi) {
    return static_cast<uint8_t>(len_lo + len_hi);
}

// The commands by code: the names the tools show them by, and the letters
// the tests write a sequence of frames in.
struct Command {
    uint8_t code;
    const char* name;
    char letter;
};
inline constexpr std::array<Command, 5> kCommands = {{
    {DTU_CMD_DATA, "data", 'd'},
    {DTU_CMD_CONFIG, "config", 'C'},
    {DTU_CMD_DOG, "keep-alive", 'D'},
    {DTU_CMD_PROBE, "probe", 'P'},
    {DTU_CMD_RESTART, "restart", 'R'},
}};

constexpr const Command* find_command(uint8_t code) {
    for (const Command& c : kCommands) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

// A received command byte opens a header only in 1..6.
constexpr bool command_accepted(uint8_t cmd) { return cmd >= 1 && cmd <= 6; }

constexpr Header make_header(uint8_t cmd, uint16_t len) {
    const auto lo = static_cast<uint8_t>(len & 0xFF);
    const auto hi = static_cast<uint8_t>(len >> 8);
    return {kSync[0], kSync[1], kSync[2], cmd, kFixedByte, lo, hi, header_sum(lo, hi)};
}

inline constexpr Header kRestartFrame = make_header(DTU_CMD_RESTART, 0);
inline constexpr Header kDogFrame = make_header(DTU_CMD_DOG, 0);
inline constexpr Header kProbeFrame = make_header(DTU_CMD_PROBE, 0);

// Configuration frame: header (length 9) and a 9-byte payload.
inline constexpr int kConfigPayload = 9;
inline constexpr int kConfigFrameSize = kHeaderSize + kConfigPayload;  // 17
using ConfigFrame = std::array<uint8_t, kConfigFrameSize>;

struct LineSettings {
    int data_bits;
    int stop_bits;
    int parity;     // 0 none, 1 odd, 2 even, 3 space, 4 mark
    int line_flag;  // exactly 1 sets bit 6
};

// Parity codes 1..4 (odd, even, space, mark) in bits 5..3 of the line byte.
inline constexpr std::array<uint8_t, 4> kParityBits = {0x08, 0x18, 0x38, 0x28};

// The line byte follows a UART line-control register: word length in bits
// 1..0, two stop bits in bit 2, parity enable/even/stick in bits 5..3.
constexpr uint8_t line_byte(const LineSettings& s) {
    uint8_t b = 3;
    if (s.data_bits >= 5 && s.data_bits <= 7) b = static_cast<uint8_t>(s.data_bits - 5);
    if (s.stop_bits != 1) b |= 0x04;
    if (s.parity >= 1 && s.parity <= 4) b |= kParityBits[static_cast<size_t>(s.parity - 1)];
    if (s.line_flag == 1) b |= 0x40;
    return b;
}

// Inverse of line_byte, for peers that decode it (a line_flag of 0 or 1).
constexpr LineSettings parse_line_byte(uint8_t b) {
    int parity = 0;
    for (size_t i = 0; i < kParityBits.size(); ++i) {
        if ((b & 0x38) == kParityBits[i]) parity = static_cast<int>(i) + 1;
    }
    return {(b & 3) + 5, (b & 0x04) != 0 ? 2 : 1, parity, (b & 0x40) != 0 ? 1 : 0};
}

struct ConfigFields {
    int baud;  // low 24 bits travel
    uint8_t line_byte;
    uint16_t word1;
    uint16_t word2;
    uint8_t cfg_flag;
};

constexpr ConfigFrame make_config_frame(const ConfigFields& c) {
    const Header h = make_header(DTU_CMD_CONFIG, kConfigPayload);
    const auto baud = static_cast<uint32_t>(c.baud);
    ConfigFrame f{};
    for (size_t i = 0; i < h.size(); ++i) f[i] = h[i];
    // Payload bytes 0..8: baud (3, big-endian), line byte, word1, word2 (2 each, big-endian), flag.
    auto* p = f.data() + kHeaderSize;
    p[0] = static_cast<uint8_t>(baud >> 16);
    p[1] = static_cast<uint8_t>(baud >> 8);
    p[2] = static_cast<uint8_t>(baud);
    p[3] = c.line_byte;
    p[4] = static_cast<uint8_t>(c.word1 >> 8);
    p[5] = static_cast<uint8_t>(c.word1);
    p[6] = static_cast<uint8_t>(c.word2 >> 8);
    p[7] = static_cast<uint8_t>(c.word2);
    p[8] = c.cfg_flag;
    return f;
}

// Inverse of make_config_frame's payload, for peers that decode it.
constexpr ConfigFields parse_config_payload(std::span<const uint8_t, kConfigPayload> p) {
    return {(p[0] << 16) | (p[1] << 8) | p[2], p[3], static_cast<uint16_t>((p[4] << 8) | p[5]),
            static_cast<uint16_t>((p[6] << 8) | p[7]), p[8]};
}

}  // namespace zeldtu
