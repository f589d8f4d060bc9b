// SPDX-License-Identifier: MIT
// The receiver's quiet rule on a busy machine: a half frame is given up when
// the line had been quiet for the DTU's quiet time when the port was looked
// at, never because the receiving thread came back late from a read that
// found nothing while the frame's rest was arriving.  On the clock that moves
// only as the library sleeps or the test (here a held read) moves it.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "fixtures.hpp"
#include "link/link.hpp"
#include "sleep_clock.hpp"
#include "zeldtu.h"

using namespace zt;

namespace {

int held_fd = -1;       // a read on it that finds nothing holds the thread
long long held_ns = 0;  // this long on its way back

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    const ssize_t r = syscall(SYS_read, fd, buf, n);
    if (fd == held_fd && r < 0 && errno == EAGAIN) {
        advance_clock_ns(held_ns);
        errno = EAGAIN;
    }
    return r;
}

namespace {

class HeldReader : public ::testing::Test {
protected:
    void SetUp() override { zeldtu::reset_receiver(); }
    void TearDown() override {
        held_fd = -1;
        zeldtu::reset_receiver();
    }
    int read(Bytes* got = nullptr) {
        Bytes buf(16, 0);
        const int r = serial_read(feed.fd(), buf.data(), static_cast<int>(buf.size()));
        if (got != nullptr) *got = Bytes(buf.begin(), buf.begin() + std::max(r, 0));
        return r;
    }
    Feed feed;
};

// A data frame of 5 bytes whose first byte is in; then, before the port is
// looked at again, the line quiet for quiet_ms and the thread held for
// held_ms on its way back from the read that finds nothing.  Whether the rest
// of the frame is still taken.
TEST_F(HeldReader, GivesUpAHalfFrameOnlyForTheQuietBeforeTheLook) {
    struct Case {
        const char* what;
        int quiet_ms;
        int held_ms;
        bool kept;
    } cases[] = {
        {"a look 1 ms on, the thread held 200 ms coming back", 1, 200, true},
        {"a look just inside the quiet time, the thread held a quiet time", DTU_QUIET_MS - 1, DTU_QUIET_MS, true},
        {"a look at the quiet time, nobody held", DTU_QUIET_MS, 0, false},
        {"a look past the quiet time, the thread held as well", DTU_QUIET_MS + 50, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zeldtu::reset_receiver();
        feed.put(hex("55 FF AA 01 01 05 00 05 61"));
        ASSERT_EQ(read(), 1);
        advance_clock_ns(c.quiet_ms * 1'000'000LL);
        held_fd = feed.fd();
        held_ns = c.held_ms * 1'000'000LL;
        EXPECT_EQ(read(), 0);
        held_fd = -1;
        EXPECT_EQ(proto_state == PROTO_PAYLOAD, c.kept);
        feed.put(text("bcde"));
        Bytes got;
        const int n = read(&got);
        if (c.kept) {
            EXPECT_EQ(n, 4);
            EXPECT_EQ(got, text("bcde"));
        } else {
            EXPECT_EQ(n, 0) << "the rest of a frame given up is no frame";
        }
        while (read() > 0) {
        }
        ASSERT_EQ(feed.waiting(), 0u);
    }
}

}  // namespace
