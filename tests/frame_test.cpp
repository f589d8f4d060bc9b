// SPDX-License-Identifier: MIT
// The frame format: headers, fixed frames, the line byte and the configuration frame.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "link/frame.hpp"

using namespace zt;

namespace {

// Pins the exact bytes that the frame functions produce by comparing them as hex text, so a
// failure prints both dumps. Headers are first copied into Bytes, the type to_hex() takes. The
// configuration test also parses a frame back into its fields.
Bytes header_bytes(const zeldtu::Header& h) { return Bytes(h.begin(), h.end()); }

TEST(Frame, HeaderLengthAndCheckByte) {
    struct Case {
        uint16_t len;
        const char* header;
    };
    // 255 and 256 straddle the step into the high length byte. 20472 is 0x4FF8, whose halves add
    // up to 0x147, so the check byte wraps to 47.
    const Case cases[] = {
        {0, "55 FF AA 01 01 00 00 00"},   {3, "55 FF AA 01 01 03 00 03"},
        {255, "55 FF AA 01 01 FF 00 FF"}, {256, "55 FF AA 01 01 00 01 01"},
        {300, "55 FF AA 01 01 2C 01 2D"}, {20472, "55 FF AA 01 01 F8 4F 47"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(header_bytes(zeldtu::make_header(DTU_CMD_DATA, c.len))), c.header) << "len " << c.len;
    }
}

TEST(Frame, FixedCommandFrames) {
    EXPECT_EQ(to_hex(header_bytes(zeldtu::kRestartFrame)), "55 FF AA 07 01 00 00 00");
    EXPECT_EQ(to_hex(header_bytes(zeldtu::kDogFrame)), "55 FF AA 04 01 00 00 00");
    EXPECT_EQ(to_hex(header_bytes(zeldtu::kProbeFrame)), "55 FF AA 05 01 00 00 00");
}

TEST(Frame, LineByte) {
    struct Case {
        int data_bits, stop_bits, parity, flag;
        uint8_t expect;
    };
    // For 7, 2, 2, 1 the parts are 2 for the data bits, 0x04 for the stop bits, 0x18 for parity
    // and 0x40 for the flag, together 0x5E. Values out of range matter too: 9 or 0 data bits
    // encode like 8, parity 5 like 0, and flag 2 like 0.
    const Case cases[] = {
        {8, 1, 0, 0, 0x03}, {5, 1, 0, 0, 0x00}, {6, 1, 0, 0, 0x01}, {7, 2, 2, 1, 0x5E},
        {8, 1, 1, 0, 0x0B}, {8, 1, 3, 0, 0x3B}, {8, 1, 4, 0, 0x2B}, {8, 1, 5, 0, 0x03},
        {9, 1, 0, 0, 0x03}, {0, 1, 0, 0, 0x03}, {8, 0, 0, 0, 0x07}, {8, 1, 0, 2, 0x03},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zeldtu::line_byte({c.data_bits, c.stop_bits, c.parity, c.flag}), c.expect)
            << c.data_bits << " bits, " << c.stop_bits << " stop, parity " << c.parity << ", flag " << c.flag;
    }
}

TEST(Frame, ConfigurationFrame) {
    // Payload numbers go high byte first, unlike the header's length: 115200 is 0x01C200 and
    // travels as 01 C2 00, 50 as 00 32.
    const auto f = zeldtu::make_config_frame({115200, zeldtu::line_byte({8, 1, 0, 0}), 50, 200, 1});
    EXPECT_EQ(to_hex(Bytes(f.begin(), f.end())), "55 FF AA 03 01 09 00 09 01 C2 00 03 00 32 00 C8 01");
    // Only the low 24 bits of the speed travel.
    const auto g = zeldtu::make_config_frame({0x7012C000, 0x03, 0xABCD, 0x1234, 1});
    EXPECT_EQ(to_hex(Bytes(g.begin(), g.end())), "55 FF AA 03 01 09 00 09 12 C0 00 03 AB CD 12 34 01");
    // The payload starts right after the header, so the span skips kHeaderSize bytes.
    const auto back = zeldtu::parse_config_payload(std::span<const uint8_t, zeldtu::kConfigPayload>(g.data() + zeldtu::kHeaderSize, zeldtu::kConfigPayload));
    EXPECT_EQ(back.baud, 0x12C000);
    EXPECT_EQ(back.word1, 0xABCD);
    EXPECT_EQ(back.word2, 0x1234);
}

}  // namespace
