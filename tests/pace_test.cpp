// SPDX-License-Identifier: MIT
// The writer's schedule seen from the driver's side: when each piece is
// handed over, against the wire, and what a sending thread held up in the
// middle of a frame does to the frame.  This binary defines write() itself:
// calls on the watched descriptor are timed, and the thread can be held up
// on its way back from one of them, where a busy machine or a stop signal
// holds a sending thread; all others go straight to the kernel.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/syscall.h>

#include <mutex>

#include "dtu_faults.hpp"
#include "fixtures.hpp"
#include "link/link.hpp"
#include "link/pace.hpp"
#include "port/port.hpp"
#include "sim/peer.hpp"
#include "zeldtu.h"

using namespace zt;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

struct Handed {
    Clock::time_point at;
    size_t n;
};

struct Watch {
    std::atomic<int> fd{-1};
    int stall_at = -1;  // the write (from 0) after which the thread is held up
    milliseconds stall{0};
    int writes = 0;
    std::vector<Handed> handed;
};
Watch watch;

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    if (fd != watch.fd.load()) return syscall(SYS_write, fd, buf, n);
    watch.handed.push_back({Clock::now(), n});
    const ssize_t r = syscall(SYS_write, fd, buf, n);
    if (watch.writes++ == watch.stall_at) std::this_thread::sleep_for(watch.stall);
    return r;
}

namespace {

void start_watching(int fd, int stall_at = -1, milliseconds stall = milliseconds(0)) {
    watch.fd = -1;
    watch.stall_at = stall_at;
    watch.stall = stall;
    watch.writes = 0;
    watch.handed.clear();
    watch.fd = fd;
}

// The most the driver held ahead of the wire over the pieces handed to it:
// each piece goes on the wire once the ones before it are through.
microseconds most_ahead(const std::vector<Handed>& handed) {
    Clock::time_point wire_free{};
    microseconds most{0};
    for (const auto& h : handed) {
        wire_free = std::max(wire_free, h.at) + microseconds(zeldtu::wire_us(static_cast<int>(h.n)));
        most = std::max(most, std::chrono::duration_cast<microseconds>(wire_free - h.at));
    }
    return most;
}

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 256);
    return b;
}

// A caller that comes back some time after each frame: back to back, within
// the lead, or later but well within the old 20 ms a call used to count as
// back to back.  However late it comes, the driver is never given more than
// the lead ahead of the wire, and back-to-back frames still keep every pause.
TEST(Pace, NeverAheadOfTheWire) {
    const Bytes data = pattern(250);
    for (int gap_ms : {0, 1, 10, 19}) {
        Sink sink;
        start_watching(sink.fd());
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 250), 258);
            std::this_thread::sleep_for(milliseconds(gap_ms));
        }
        watch.fd = -1;
        EXPECT_EQ(watch.handed.size(), 8u * 17);
        const microseconds ahead = most_ahead(watch.handed);
        EXPECT_LE(ahead, microseconds(zeldtu::kMostAheadUs)) << "caller back after " << gap_ms << " ms";
        printf("caller back after %d ms: at most %ld us handed over ahead of the wire (limit %d)\n", gap_ms,
               static_cast<long>(ahead.count()), zeldtu::kMostAheadUs);
        EXPECT_EQ(sink.bytes(8 * 258).size(), 8u * 258);
    }
}

// A hold-up shorter than the DTU's quiet time leaves the frame whole, and the
// pieces after it are paced again rather than handed over in a burst.
TEST(Pace, AShortHoldUpKeepsTheFrameAndThePace) {
    Sink sink;
    const Bytes data = pattern(250);
    start_watching(sink.fd(), 5, milliseconds(DTU_QUIET_MS / 2));
    EXPECT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 250), 258);
    watch.fd = -1;
    EXPECT_LE(most_ahead(watch.handed), microseconds(zeldtu::kMostAheadUs));
    EXPECT_EQ(sink.bytes(258), frame(DTU_CMD_DATA, data));
}

// A software DTU on a pseudo-terminal, with the library's end opened as the
// library opens a port; it records what it gives up.
class StalledSender : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pty_available()) GTEST_SKIP() << "no pseudo-terminal on this machine";
        char name[128];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        dtu_ = std::make_unique<zeldtu::tools::Peer>(master_, zeldtu::tools::Options{});
        dtu_->set_events(faults_);
        dtu_->start();
        fd_ = zeldtu::open_port(name);
        ASSERT_GE(fd_, 1);
    }
    void TearDown() override {
        watch.fd = -1;
        if (fd_ >= 1) zeldtu_destroy(fd_);
        dtu_.reset();
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    // The payloads of the data frames the DTU took, once a keep-alive sent
    // after them has arrived.
    Bytes delivered() {
        const size_t before = dtu_->frames().size();
        EXPECT_EQ(zeldtu_dog(fd_), 8);
        EXPECT_TRUE(dtu_->wait_for([before](const std::vector<zeldtu::tools::Frame>& fs) {
            return fs.size() > before && fs.back().cmd == DTU_CMD_DOG;
        }));
        Bytes out;
        for (const auto& f : dtu_->frames()) {
            if (f.cmd == DTU_CMD_DATA) out.insert(out.end(), f.payload.begin(), f.payload.end());
        }
        return out;
    }
    std::vector<std::string> faults() { return faults_.lines(); }

    int master_ = -1, slave_ = -1, fd_ = -1;
    zt::DtuFaults faults_;  // before dtu_, which tells it from its thread
    std::unique_ptr<zeldtu::tools::Peer> dtu_;
};

// The sending thread held up for 300 ms in the middle of the second frame:
// the DTU gives up the half it got, the call's result leaves that frame out,
// and nothing more of it reaches the line; the next frame waits for the DTU
// to have given the half up, and sending again from what the call returned
// delivers every byte once.
TEST_F(StalledSender, AFrameSplitByAStallIsNotCountedAsSent) {
    const Bytes data = pattern(1000);
    start_watching(fd_, 17 + 3, milliseconds(300));  // after the fourth piece of the second frame
    const int sent = zeldtu_send_data(fd_, data.data(), 1000);
    EXPECT_EQ(sent, 250);
    EXPECT_EQ(watch.writes, 17 + 4) << "nothing written after the stall";
    const Clock::time_point last_piece = watch.handed.back().at;
    start_watching(fd_);
    EXPECT_EQ(zeldtu_send_data(fd_, data.data() + sent, 1000 - sent), 750);
    EXPECT_GE(watch.handed.front().at - last_piece, milliseconds(300 + DTU_QUIET_MS)) << "the stall, then the quiet";
    EXPECT_EQ(delivered(), data) << "every byte once, in order";
    const auto f = faults();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NE(f[0].find("half frame of 64 bytes given up"), std::string::npos) << f[0];
}

TEST_F(StalledSender, TheFrameCallsReportAFrameNotGoneOutWhole) {
    const Bytes data = pattern(40);
    start_watching(fd_, 1, milliseconds(300));
    EXPECT_EQ(zeldtu_send_withid(fd_, data.data(), 40, 7), 32) << "two pieces of the 49-byte frame";
    start_watching(fd_);
    EXPECT_EQ(zeldtu_send_withid(fd_, data.data(), 40, 7), 49);
    // The keep-alive is one piece: a stall before it splits nothing.
    start_watching(fd_, 0, milliseconds(300));
    EXPECT_EQ(zeldtu_dog(fd_), 8);
    watch.fd = -1;
    EXPECT_EQ(delivered(), concat({Bytes{7}, data}));
    EXPECT_EQ(faults().size(), 1u);
}

TEST_F(StalledSender, WithoutAStallTheResultIsWhole) {
    const Bytes data = pattern(1000);
    start_watching(fd_);
    EXPECT_EQ(zeldtu_send_data(fd_, data.data(), 1000), 1000);
    EXPECT_EQ(delivered(), data);
    EXPECT_TRUE(faults().empty());
}

}  // namespace
