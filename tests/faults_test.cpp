// The library against a line that misbehaves: a far end that vanishes, a port
// held by flow control, a DTU that restarts mid-frame, noise and damaged
// headers.  All through real descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <random>

#include "fixtures.hpp"
#include "link/link.hpp"
#include "port/port.hpp"
#include "zeldtu.h"

using namespace zt;

namespace {

// A pseudo-terminal whose terminal side the library has opened as its port.
struct Pty {
    Pty() {
        char name[128];
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        port = zeldtu::open_port(name);
        EXPECT_GE(port, 1);
    }
    ~Pty() {
        zeldtu_destroy(port);
        if (master >= 0) close(master);
        close(slave);
    }
    void vanish() {
        close(master);
        master = -1;
    }
    void put(const Bytes& b) {
        ASSERT_EQ(write(master, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        pollfd p{slave, POLLIN, 0};
        poll(&p, 1, 2000);
    }
    int master = -1, slave = -1, port = -1;
};

class Faults : public ::testing::Test {
protected:
    void SetUp() override { zeldtu::reset_receiver(); }
};

TEST_F(Faults, FarEndVanishesInTheMiddleOfASend) {
    Pty line;
    std::thread reader([&] {
        uint8_t buf[256];
        size_t got = 0;
        while (got < 3000) {
            const ssize_t n = read(line.master, buf, sizeof buf);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        line.vanish();
    });
    const Bytes data(20000, 0x42);
    const int r = zeldtu_send_data(line.port, data.data(), 20000);
    reader.join();
    EXPECT_GE(r, 2750) << "frames that went out before the far end vanished";
    EXPECT_LT(r, 20000);
    EXPECT_EQ(r % 250, 0) << "only whole frames count";
    EXPECT_EQ(zeldtu_dog(line.port), 0) << "a vanished line takes nothing";
}

TEST_F(Faults, FarEndVanishesWhileTheApplicationPolls) {
    Pty line;
    line.put(hex("55 FF AA 01 01 05 00 05 61"));
    uint8_t buf[16];
    EXPECT_EQ(serial_read(line.port, buf, 16), 1);
    line.vanish();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(serial_read(line.port, buf, 16), 0);

    // On a socket the far end can still be watched: it is sent nothing.
    Feed feed;
    feed.put(frame(DTU_CMD_DATA, {}));
    EXPECT_EQ(serial_read(feed.fd(), buf, 16), 0);
    feed.hang_up();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(serial_read(feed.fd(), buf, 16), 0);
    EXPECT_TRUE(feed.take_written().empty()) << "no restart frames towards a line that is gone";
}

TEST_F(Faults, FlowControlHoldsTheSendPastTheLimit) {
    Feed feed;  // nobody reads the far end: its queue fills and stays full
    int small = 4096;
    setsockopt(feed.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const Bytes data(5000, 0x33);
    const auto start = Clock::now();
    const int r = zeldtu_send_data(feed.fd(), data.data(), 5000);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(DTU_STALL_MS));
    EXPECT_LT(r, 5000);
    EXPECT_EQ(r % 250, 0);
    // What went out is the frames counted, intact, and a part of the next.
    const Bytes out = feed.take_written();
    const size_t whole = static_cast<size_t>(r / 250) * 258;
    ASSERT_GE(out.size(), whole);
    const auto frames = parse_frames(Bytes(out.begin(), out.begin() + static_cast<long>(whole)));
    ASSERT_EQ(frames.size(), static_cast<size_t>(r / 250));
    for (const auto& f : frames) EXPECT_EQ(f.payload, Bytes(250, 0x33));
}

TEST_F(Faults, FlowControlHoldsTheSendForLessThanTheLimit) {
    Feed feed;
    int small = 4096;
    setsockopt(feed.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    Bytes out;
    std::thread far_end([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(DTU_STALL_MS / 2));  // the hold
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (out.size() < data.size() + 12 * 8 && Clock::now() < limit) {
            const Bytes b = feed.take_written();
            out.insert(out.end(), b.begin(), b.end());
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(zeldtu_send_data(feed.fd(), data.data(), 3000), 3000);
    far_end.join();
    Bytes payload;
    for (const auto& f : parse_frames(out)) payload.insert(payload.end(), f.payload.begin(), f.payload.end());
    EXPECT_EQ(payload, data);
}

TEST_F(Faults, ADtuRestartingMidFrameHasItsNextFrameDeliveredWhole) {
    Pty line;
    uint8_t buf[64];
    // A frame cut off after two of its ten payload bytes, then a quiet line.
    line.put(concat({hex("55 FF AA 01 01 0A 00 0A"), text("ab")}));
    EXPECT_EQ(serial_read(line.port, buf, 64), 2);
    const auto quiet_until = Clock::now() + std::chrono::milliseconds(DTU_QUIET_MS + 20);
    while (Clock::now() < quiet_until) ASSERT_EQ(serial_read(line.port, buf, 64), 0);
    line.put(frame(DTU_CMD_DATA, text("fresh start")));
    ASSERT_EQ(serial_read(line.port, buf, 64), 11);
    EXPECT_EQ(std::string(buf, buf + 11), "fresh start");

    // A header cut off by the restart, the new frame straight after it.
    line.put(concat({hex("55 FF AA 01 01"), frame(DTU_CMD_DATA, text("again"))}));
    ASSERT_EQ(serial_read(line.port, buf, 64), 5);
    EXPECT_EQ(std::string(buf, buf + 5), "again");
}

// Noise of any byte value and damaged headers (bad command, bad check byte,
// cut short) between intact frames: every intact frame arrives.  Damaged
// headers keep their length below 0x55, so that a header cut short cannot
// happen to form a valid one with the bytes of the next frame.
TEST_F(Faults, NoiseAndDamagedHeadersBetweenFrames) {
    size_t frames_sent = 0, bytes_sent = 0;
    for (unsigned seed = 1; seed <= 10; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto random_bytes = [&](int n) {
            Bytes b(static_cast<size_t>(n));
            for (auto& x : b) x = static_cast<uint8_t>(pick(0, 255));
            return b;
        };
        Bytes stream, expected;
        for (int i = 0; i < 200; ++i) {
            const Bytes p = random_bytes(pick(1, 300));
            expected.insert(expected.end(), p.begin(), p.end());
            stream = concat({stream, frame(DTU_CMD_DATA, p)});
            ++frames_sent;
            switch (pick(0, 3)) {
                case 0: stream = concat({stream, random_bytes(pick(1, 40))}); break;
                case 1: {
                    Bytes bad = frame(DTU_CMD_DATA, random_bytes(pick(0, 0x54)));
                    bad[3] = static_cast<uint8_t>(pick(0, 1) == 0 ? 0 : pick(7, 255));
                    stream = concat({stream, bad});
                    break;
                }
                case 2: {
                    Bytes bad = frame(DTU_CMD_DATA, random_bytes(pick(0, 0x54)));
                    bad[7] = static_cast<uint8_t>(bad[7] + pick(1, 255));
                    stream = concat({stream, bad});
                    break;
                }
                default: {
                    Bytes cut = frame(static_cast<uint8_t>(pick(1, 6)), random_bytes(pick(0, 0x54)));
                    cut.resize(static_cast<size_t>(pick(1, 7)));
                    stream = concat({stream, cut});
                }
            }
        }
        bytes_sent += stream.size();
        zeldtu::reset_receiver();
        Feed line;
        Bytes got;
        uint8_t buf[512];
        for (size_t off = 0; off < stream.size();) {
            const size_t n = std::min(stream.size() - off, static_cast<size_t>(pick(1, 900)));
            line.put(Bytes(stream.begin() + static_cast<long>(off), stream.begin() + static_cast<long>(off + n)));
            off += n;
            for (int zeros = 0; zeros < 16;) {
                const int r = serial_read(line.fd(), buf, pick(1, 512));
                ASSERT_GE(r, 0);
                if (r == 0) ++zeros;
                got.insert(got.end(), buf, buf + r);
            }
        }
        ASSERT_EQ(got.size(), expected.size()) << "seed " << seed;
        EXPECT_TRUE(got == expected) << "seed " << seed;
    }
    RecordProperty("frames", static_cast<int>(frames_sent));
    RecordProperty("bytes", static_cast<int>(bytes_sent));
}

}  // namespace
