// SPDX-License-Identifier: MIT
// The library against a line that misbehaves: a far end that vanishes, a port
// held by flow control, a DTU that restarts mid-frame.  All through real
// descriptors.  (Random streams with noise and damaged headers are read by
// the receiver test's random-stream driver.)
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <csetjmp>
#include <random>
#include <string>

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

// The header's waiting loop, word for word (header_example.inc is cut from
// the header by the build), with use() and poll() that count what it does.
// A loop that never ends is left after kMaxWakeups wake-ups.
namespace example {
constexpr int kMaxWakeups = 100000;
int wakeups = 0;
std::string got;
std::function<void()> on_use;
jmp_buf escape;

int counted_poll(pollfd* p, nfds_t n, int timeout) {
    if (++wakeups > kMaxWakeups) longjmp(escape, 1);
    return poll(p, n, timeout);
}

void use(const unsigned char* buf, int n) {
    got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    if (on_use) on_use();
}

// True when the loop ended by itself.
bool wait_and_receive(int fd) {
    wakeups = 0;
    got.clear();
    if (setjmp(escape) != 0) return false;
    unsigned char buf[256];
    int n;
#define poll counted_poll
#include "header_example.inc"
#undef poll
    return true;
}
}  // namespace example

class Faults : public ::testing::Test {
protected:
    void SetUp() override { zeldtu::reset_receiver(); }
};

#define NEED_PTY() \
    if (!pty_available()) GTEST_SKIP() << "no pseudo-terminal on this machine"

TEST_F(Faults, FarEndVanishesInTheMiddleOfASend) {
    NEED_PTY();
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
    NEED_PTY();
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

// A line that goes away while the application waits on it: poll reports
// POLLHUP at once, every time, and every call returns 0.  The header's loop
// sees the hang-up and ends, having closed the port.
TEST_F(Faults, TheHeadersWaitingLoopEndsWhenTheLineGoesAway) {
    NEED_PTY();
    Pty line;
    line.put(frame(DTU_CMD_DATA, text("last words")));
    example::on_use = [&] { line.vanish(); };
    const bool ended = example::wait_and_receive(line.port);
    example::on_use = nullptr;
    EXPECT_TRUE(ended) << "still waiting after " << example::kMaxWakeups << " wake-ups";
    EXPECT_EQ(example::got, "last words");
    EXPECT_LE(example::wakeups, 3);
    EXPECT_EQ(fcntl(line.port, F_GETFD), -1) << "the port is closed";
    line.port = -1;
}

// The one receiving call that waits: the restart frame it sends after the
// tenth empty data frame waits for a held line like any send, up to
// DTU_STALL_MS, before the call's 10 ms pause.
TEST_F(Faults, ARestartFrameWaitsForAHeldLine) {
    Feed feed;
    feed.small_queue();
    const Bytes filler(4096, 0);
    while (write(feed.fd(), filler.data(), filler.size()) > 0) {
    }  // nobody reads the far end: the line is held from here on
    uint8_t buf[16];
    for (int i = 1; i < 10; ++i) {
        feed.put(frame(DTU_CMD_DATA, {}));
        ASSERT_EQ(serial_read(feed.fd(), buf, 16), 0);
    }
    feed.put(frame(DTU_CMD_DATA, {}));
    const auto start = Clock::now();
    EXPECT_EQ(serial_read(feed.fd(), buf, 16), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(DTU_STALL_MS + 10));
    EXPECT_EQ(readError, 10);
}

TEST_F(Faults, FlowControlHoldsTheSendPastTheLimit) {
    Feed feed;  // nobody reads the far end: its queue fills and stays full
    feed.small_queue();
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
    feed.small_queue();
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
    NEED_PTY();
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

}  // namespace
