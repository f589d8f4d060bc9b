// SPDX-License-Identifier: MIT
// The data frame sender.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "link/link.hpp"
#include "zeldtu.h"

using namespace zt;

namespace {

// Multiplying by 7 gives 256 different byte values before the product repeats, and i / 251 adds
// one more every 251 bytes, so a later stretch does not simply repeat an earlier one. Byte 0 is 0,
// but byte 256 is 1792 + 1, which is 1 after the cast.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

TEST(Sender, FrameBytes) {
    Sink sink;
    // The result counts the header too: 8 bytes and 3 of payload.
    EXPECT_EQ(zeldtu::send_frame(sink.fd(), "abc", 3), 11);
    EXPECT_EQ(to_hex(sink.bytes(11)), "55 FF AA 01 01 03 00 03 61 62 63");
}

TEST(Sender, FramesAreExactlyHeaderAndPayload) {
    // The length travels low byte first, so 255 (FF 00) and 256 (00 01) sit on either side of the
    // carry into the second length byte.
    for (int len : {0, 1, 255, 256, 300}) {
        Sink sink;
        const Bytes data = pattern(static_cast<size_t>(len));
        EXPECT_EQ(zeldtu::send_frame(sink.fd(), data.data(), len), len + 8);
        EXPECT_EQ(sink.bytes(static_cast<size_t>(len) + 8), frame(DTU_CMD_DATA, data)) << "len " << len;
    }
}

TEST(Sender, SendDataCutsIntoFramesOf250) {
    struct Case {
        int len;
        std::vector<size_t> frames;
    };
    // Length 0 still makes one frame, and an exact multiple of 250 is not followed by an empty
    // one.
    const Case cases[] = {{0, {0}}, {1, {1}}, {250, {250}}, {251, {250, 1}}, {500, {250, 250}}, {1000, {250, 250, 250, 250}}};
    for (const auto& c : cases) {
        Sink sink;
        const Bytes data = pattern(static_cast<size_t>(c.len));
        EXPECT_EQ(zeldtu_send_data(sink.fd(), data.data(), c.len), c.len);
        // The call returns payload bytes only, while the line carries 8 more for each frame: 251
        // bytes go out as 251 + 16 = 267.
        const size_t wire = static_cast<size_t>(c.len) + 8 * c.frames.size();
        std::vector<size_t> sizes;
        Bytes payload;
        for (const auto& f : parse_frames(sink.bytes(wire))) {
            EXPECT_EQ(f.cmd, DTU_CMD_DATA);
            sizes.push_back(f.payload.size());
            payload.insert(payload.end(), f.payload.begin(), f.payload.end());
        }
        EXPECT_EQ(sizes, c.frames) << "len " << c.len;
        EXPECT_EQ(payload, data) << "len " << c.len;
    }
}

TEST(Sender, SendWithId) {
    Sink sink;
    // The id goes first in the payload, so two data bytes give a length of 3 and a result of 8 + 1
    // + 2.
    EXPECT_EQ(zeldtu_send_withid(sink.fd(), "AB", 2, 7), 11);
    EXPECT_EQ(to_hex(sink.bytes(11)), "55 FF AA 01 01 03 00 03 07 41 42");
    Sink alone;
    EXPECT_EQ(zeldtu_send_withid(alone.fd(), nullptr, 0, 0x1A5), 9) << "only the low 8 bits of the id";
    EXPECT_EQ(to_hex(alone.bytes(9)), "55 FF AA 01 01 01 00 01 A5");
}

TEST(Sender, NoDataWithLengthZeroIsAnEmptyFrame) {
    Sink sink;
    EXPECT_EQ(zeldtu_send_data(sink.fd(), nullptr, 0), 0);
    EXPECT_EQ(to_hex(sink.bytes(8)), "55 FF AA 01 01 00 00 00");
}

TEST(Sender, LargestFrames) {
    Sink sink;
    const Bytes data = pattern(20472);
    EXPECT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 20472), 20480);
    // The id takes one byte of the 20472 a frame can hold, which leaves 20471 for data.
    EXPECT_EQ(zeldtu_send_withid(sink.fd(), data.data(), 20471, 9), 20480);
    const auto frames = parse_frames(sink.bytes(2 * 20480));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, data);
    EXPECT_EQ(frames[1].payload[0], 9);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 20471, frames[1].payload.begin() + 1));
}

TEST(Sender, RefusedArgumentsWriteNothing) {
    Sink sink;
    // One byte over the largest payload, so the oversized length below is still backed by real
    // data.
    const Bytes data = pattern(20473);
    EXPECT_EQ(zeldtu::send_frame(sink.fd(), data.data(), -1), -1);
    EXPECT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 20473), -1);
    EXPECT_EQ(zeldtu::send_frame(sink.fd(), nullptr, 5), -1);
    EXPECT_EQ(zeldtu_send_data(sink.fd(), data.data(), -1), -1);
    EXPECT_EQ(zeldtu_send_data(sink.fd(), nullptr, 5), -1);
    EXPECT_EQ(zeldtu_send_withid(sink.fd(), data.data(), -1, 1), -1);
    // This length passes without an id, but the id byte would make it 20473.
    EXPECT_EQ(zeldtu_send_withid(sink.fd(), data.data(), 20472, 1), -1);
    EXPECT_EQ(zeldtu_send_withid(sink.fd(), nullptr, 1, 1), -1);
    EXPECT_EQ(zeldtu_dog(sink.fd()), 8);  // a marker: nothing came before it
    EXPECT_EQ(to_hex(sink.bytes(8)), "55 FF AA 04 01 00 00 00");
}

}  // namespace
