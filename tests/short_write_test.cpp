// SPDX-License-Identifier: MIT
// The writer against a driver that takes less than it is given.  This binary
// defines write() itself: calls on the scripted descriptor follow a script,
// all others go to the kernel.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <deque>

#include "fixtures.hpp"
#include "link/link.hpp"
#include "zeldtu.h"

using namespace zt;

namespace {

struct Script {
    int fd = -1;
    // Per call: a positive number caps the bytes taken, 0 gives EAGAIN, -1 gives
    // EIO, -2 gives EINTR (a signal arrived before anything was written).
    std::deque<int> steps;
    std::vector<size_t> asked;  // the size of every write() on fd
    Bytes taken;
};
Script script;

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    if (fd != script.fd) return syscall(SYS_write, fd, buf, n);
    script.asked.push_back(n);
    int step = static_cast<int>(n);
    if (!script.steps.empty()) {
        step = script.steps.front();
        script.steps.pop_front();
    }
    if (step <= 0) {
        errno = step == 0 ? EAGAIN : step == -1 ? EIO : EINTR;
        return -1;
    }
    const size_t take = std::min(n, static_cast<size_t>(step));
    const auto* p = static_cast<const uint8_t*>(buf);
    script.taken.insert(script.taken.end(), p, p + take);
    return static_cast<ssize_t>(take);
}

namespace {

class ShortWrites : public ::testing::Test {
protected:
    void SetUp() override {
        script = {};
        script.fd = feed.fd();
    }
    void TearDown() override { script = {}; }
    Feed feed;  // a real descriptor, always writable, for the writer's poll()
};

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

TEST_F(ShortWrites, TheRestOfAPieceIsWrittenAgain) {
    script.steps = {5, 16, 3, 0, 4, 16};
    const Bytes data = counting(40);
    EXPECT_EQ(zeldtu::serial_write(feed.fd(), data.data(), 40), 40);
    EXPECT_EQ(script.taken, data);
    EXPECT_EQ(script.asked, (std::vector<size_t>{16, 11, 16, 13, 13, 9, 8}));
}

TEST_F(ShortWrites, AnInterruptedWriteIsRetriedAtOnce) {
    script.steps = {-2, -2, 16, 5, -2, 11, 8};
    const Bytes data = counting(40);
    const auto start = Clock::now();
    EXPECT_EQ(zeldtu::serial_write(feed.fd(), data.data(), 40), 40);
    EXPECT_EQ(script.taken, data);
    EXPECT_EQ(script.asked, (std::vector<size_t>{16, 16, 16, 16, 11, 11, 8})) << "each retry asks for the same bytes";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(DTU_STALL_MS)) << "no stall waited for";
}

TEST_F(ShortWrites, WholeWritesNeedOneCallAPiece) {
    const Bytes data = counting(100);
    EXPECT_EQ(zeldtu::serial_write(feed.fd(), data.data(), 100), 100);
    EXPECT_EQ(script.asked.size(), 7u);
    EXPECT_EQ(script.taken, data);
}

TEST_F(ShortWrites, AnErrorEndsTheCallWithWhatWentOut) {
    script.steps = {16, 7, -1};
    const Bytes data = counting(64);
    EXPECT_EQ(zeldtu::serial_write(feed.fd(), data.data(), 64), 23);
    EXPECT_EQ(script.taken, Bytes(data.begin(), data.begin() + 23));
    script.steps = {-1};
    EXPECT_EQ(zeldtu_dog(feed.fd()), 0) << "never negative";
}

TEST_F(ShortWrites, SendDataStopsAtTheFirstFrameThatFailed) {
    // The first frame (258 bytes, 17 pieces) goes out, the second fails half-way.
    for (int i = 0; i < 17 + 5; ++i) script.steps.push_back(16);
    script.steps.push_back(-1);
    const Bytes data = counting(600);
    EXPECT_EQ(zeldtu_send_data(feed.fd(), data.data(), 600), 250);
    const auto frames = parse_frames(Bytes(script.taken.begin(), script.taken.begin() + 258));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Bytes(data.begin(), data.begin() + 250));
    EXPECT_EQ(script.taken.size(), 258u + 5 * 16) << "no frame after the failed one";
}

TEST_F(ShortWrites, SendWithIdReportsTheShortCount) {
    script.steps = {16, -1};
    EXPECT_EQ(zeldtu_send_withid(feed.fd(), counting(30).data(), 30, 1), 16);
}

}  // namespace
