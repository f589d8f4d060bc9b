// SPDX-License-Identifier: MIT
// The tools' recogniser: what it names, and that every byte it is fed lands
// in exactly one event that carries bytes, in order (a capture of the line
// is built from those events).
#include <gtest/gtest.h>

#include "common/recogniser.hpp"
#include "fixtures.hpp"

namespace {

using zeldtu::tools::FrameBytes;
using zeldtu::tools::Side;
using zeldtu::tools::TapParser;
using zt::Bytes;
using zt::hex;

// Events as "name: detail [owned bytes]" lines, and the owned bytes in order.
struct Recorder : zeldtu::tools::TapHandler {
    void frame(FrameBytes f) override {
        add("frame " + std::to_string(f.cmd()) + ", " + std::to_string(f.payload().size()) + " payload bytes", f.bytes);
    }
    void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override {
        add(std::string(name) + ": " + detail, bytes);
    }
    void add(const std::string& what, std::span<const uint8_t> bytes) {
        events.push_back(what + " [" + zt::to_hex(Bytes(bytes.begin(), bytes.end())) + "]");
        owned.insert(owned.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::string> events;
    Bytes owned;
};

TEST(Tap, NamesWhatItSeesWithTheBytesEachEventOwns) {
    struct Case {
        const char* name;
        Side to;
        const char* stream;  // then the line goes quiet
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"a frame, header and payload", Side::dtu, "55 FF AA 01 01 02 00 02 78 79",
         {"frame 1, 2 payload bytes [55 FF AA 01 01 02 00 02 78 79]"}},
        {"stray bytes, told before the frame after them", Side::dtu, "12 34 55 FF AA 04 01 00 00 00",
         {"stray bytes: 2 bytes: 12 34 [12 34]", "frame 4, 0 payload bytes [55 FF AA 04 01 00 00 00]"}},
        {"a frame cut short owns what came of it", Side::dtu, "55 FF AA 01 01 10 00 10 61 62",
         {"cut short: header 8 bytes: 55 FF AA 01 01 10 00 10, 2 of 16 payload bytes [55 FF AA 01 01 10 00 10 61 62]"}},
        {"a rejected command: its bytes are looked at again", Side::dtu, "55 FF AA 06 01 55 FF AA 04 01 00 00 00",
         {"rejected command: 0x06 after 55 FF AA []", "stray bytes: 5 bytes: 55 FF AA 06 01 [55 FF AA 06 01]",
          "frame 4, 0 payload bytes [55 FF AA 04 01 00 00 00]"}},
        {"the host takes 6, the DTU does not", Side::host, "55 FF AA 06 01 00 00 00",
         {"frame 6, 0 payload bytes [55 FF AA 06 01 00 00 00]"}},
        {"a bad check byte", Side::host, "55 FF AA 01 01 02 00 07 78",
         {"bad check byte: header 8 bytes: 55 FF AA 01 01 02 00 07, 07 where 02 belongs []",
          "stray bytes: 9 bytes: 55 FF AA 01 01 02 00 07 78 [55 FF AA 01 01 02 00 07 78]"}},
        {"a sync cut short is stray", Side::host, "55 FF", {"stray bytes: 2 bytes: 55 FF [55 FF]"}},
    };
    for (const Case& c : cases) {
        Recorder r;
        TapParser tap(c.to);
        const Bytes in = hex(c.stream);
        tap.feed(in, r);
        tap.quiet(r);
        EXPECT_EQ(r.events, c.events) << c.name;
        EXPECT_EQ(r.owned, in) << c.name;
        EXPECT_FALSE(tap.mid_frame()) << c.name;
    }
}

// A line of garbage is told in runs of bounded size as it comes, before any
// quiet: nothing piles up in the recogniser, and the bytes stay in order.
TEST(Tap, StrayBytesAreToldInBoundedRunsAsTheyCome) {
    using zeldtu::tools::kStrayRunMax;
    Bytes flood(3 * kStrayRunMax + 100);
    for (size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<uint8_t>(i % 0x55);  // no sync byte
    // A header rejected right at the bound: its first byte ends a run.
    const Bytes bad = hex("55 FF AA 09");
    flood.insert(flood.begin() + static_cast<long>(kStrayRunMax - 1), bad.begin(), bad.end());
    Recorder r;
    TapParser tap(Side::dtu);
    for (size_t off = 0; off < flood.size(); off += 1000) tap.feed(std::span(flood).subspan(off, std::min<size_t>(1000, flood.size() - off)), r);
    ASSERT_EQ(r.events.size(), 4u);  // the rejected command, then three whole runs
    EXPECT_EQ(r.events[0].rfind("rejected command: 0x09", 0), 0u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(r.events[i].rfind("stray bytes: " + std::to_string(kStrayRunMax) + " bytes: ", 0), 0u) << i;
    tap.quiet(r);
    EXPECT_EQ(r.events.size(), 5u);
    EXPECT_EQ(r.owned, flood);
}

// Random streams, damaged, fed in chunks with quiet spells between some.
TEST(Tap, EveryByteLandsInOneEventInOrder) {
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        const zt::Stream s = zt::random_stream(rng, {.items = 120, .max_payload = 300, .damaged = true});
        for (Side to : {Side::host, Side::dtu}) {
            Recorder r;
            TapParser tap(to);
            for (size_t off = 0; off < s.bytes.size();) {
                const size_t n = std::min(s.bytes.size() - off, static_cast<size_t>(zt::pick(rng, 1, 40)));
                tap.feed(std::span(s.bytes).subspan(off, n), r);
                off += n;
                if (zt::pick(rng, 0, 20) == 0) tap.quiet(r);
            }
            tap.quiet(r);
            ASSERT_EQ(r.owned, s.bytes) << "round " << round;
        }
    }
}

}  // namespace
