// SPDX-License-Identifier: MIT
// The paced writer: piece sizes, the wire-speed schedule, keep-alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <numeric>

#include "fixtures.hpp"
#include "link/link.hpp"
#include "zeldtu.h"

using namespace zt;

namespace {

// The wire time of n bytes at 230400 baud, exact to the nanosecond: a
// schedule that rounds each piece's time down would run ahead of it.
std::chrono::nanoseconds wire(size_t n) { return std::chrono::nanoseconds(static_cast<long long>(n) * 10000000000LL / 230400); }

Bytes counting(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{1});
    return b;
}

// The pieces and the pauses on the real clock (the schedule to the
// nanosecond is the pace test's): a wake-up that comes late lets the pieces
// after it go early by up to that much, so the call takes at least half its
// wire time however busy the machine.
TEST(Writer, PiecesAndPauses) {
    struct Case {
        int len;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {{16, {16}}, {17, {16, 1}}, {40, {16, 16, 8}}, {1, {1}}, {33, {16, 16, 1}}};
    for (const auto& c : cases) {
        Sink sink;
        const Bytes data = counting(static_cast<size_t>(c.len));
        const auto start = Clock::now();
        EXPECT_EQ(zeldtu::serial_write(sink.fd(), data.data(), c.len), c.len);
        const auto took = Clock::now() - start;
        EXPECT_EQ(sink.sizes(data.size()), c.pieces) << "len " << c.len;
        EXPECT_EQ(sink.bytes(data.size()), data);
        EXPECT_GE(took, wire(data.size()) / 2) << "len " << c.len << ": the pause also follows the last piece";
    }
}

TEST(Writer, NothingToWrite) {
    Sink sink;
    const Bytes data = counting(32);
    EXPECT_EQ(zeldtu::serial_write(sink.fd(), data.data(), 0), 0);
    EXPECT_EQ(zeldtu::serial_write(sink.fd(), data.data(), -5), 0);
    EXPECT_EQ(zeldtu::serial_write(0, data.data(), 32), 0);
    EXPECT_EQ(zeldtu_dog(0), 0);
    EXPECT_EQ(zeldtu_dog(sink.fd()), 8);  // a marker: nothing came before it
    EXPECT_EQ(to_hex(sink.bytes(8)), "55 FF AA 04 01 00 00 00");
}

volatile sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }

TEST(Writer, SignalsDoNotShortenTheSchedule) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: every call in the writer sees EINTR
    sigaction(SIGALRM, &sa, nullptr);
    itimerval every{{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &every, nullptr);
    Sink sink;
    const Bytes data = counting(160);
    const auto start = Clock::now();
    const int r = zeldtu::serial_write(sink.fd(), data.data(), 160);
    const auto took = Clock::now() - start;
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_IGN);  // one may still be on its way
    EXPECT_EQ(r, 160);
    EXPECT_GE(took, wire(160) / 2);
    EXPECT_EQ(sink.bytes(160), data);
    // A host that stops the CPU the timer is kept on for the whole call
    // leaves it without a signal: that run shows nothing of them.
    if (alarms == 0)
        GTEST_SKIP() << "not judged: no alarm came in the "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                     << " ms of the call (the machine held the timer)";
}

// A port whose output queue is full takes the rest once it drains.
TEST(Writer, WaitsOutAFullQueue) {
    Feed feed;  // stream socket: nobody reads the peer end at first
    feed.small_queue();
    const Bytes data = counting(4000);
    Bytes got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the hold, well below the limit
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (got.size() < data.size() && Clock::now() < limit) {
            const Bytes b = feed.take_written();
            got.insert(got.end(), b.begin(), b.end());
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(zeldtu::serial_write(feed.fd(), data.data(), 4000), 4000);
    reader.join();
    EXPECT_EQ(got, data);
}

TEST(Writer, GivesUpOnAPortStalledPastTheLimit) {
    Feed feed;
    feed.small_queue();
    const Bytes data = counting(20000);
    const auto start = Clock::now();
    const int r = zeldtu::serial_write(feed.fd(), data.data(), 20000);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(DTU_STALL_MS));
    EXPECT_GT(r, 0);
    EXPECT_LT(r, 20000);
    const Bytes got = feed.take_written();
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + r)) << "the count is what the driver took, in order";
}

}  // namespace
