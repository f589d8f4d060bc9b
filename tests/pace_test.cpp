// SPDX-License-Identifier: MIT
// The writer's schedule seen from the driver's side: when each piece is
// handed over, against the wire, and what a sending thread held up in the
// middle of a frame does to the frame.  This binary defines write() itself:
// calls on the watched descriptor are timed, and the thread can be held up
// on its way back from one of them, where a busy machine or a stop signal
// holds a sending thread; all others go straight to the kernel.  It puts a
// clock of its own in the place of the library's (clock.cpp): the monotonic
// clock, or for a test that turns it on, a virtual one on which the
// thread's wake-ups come as late as the test says, and the schedule can be
// checked to the nanosecond.
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <sys/syscall.h>

#include <functional>
#include <mutex>

#include "dtu_faults.hpp"
#include "fixtures.hpp"
#include "frames_seen.hpp"
#include "link/link.hpp"
#include "link/pace.hpp"
#include "port/port.hpp"
#include "sim/echo_dtu.hpp"
#include "sim/peer.hpp"
#include "sys.hpp"
#include "zeldtu.h"

using namespace zt;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// The virtual clock, for the thread that turned it on: it moves only when
// that thread sleeps (to the end of the sleep, which wake() gives for the
// time asked) or is held up in write().
struct VirtualTime {
    std::atomic<bool> on{false};
    pthread_t thread{};
    long long ns = 0;
    std::function<long long(long long)> wake;
    bool here() const { return on.load() && pthread_equal(thread, pthread_self()); }
};
VirtualTime vt;

timespec to_timespec(long long ns) { return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)}; }
long long to_ns(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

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
    // The longest a thread was held between its last clock reading and a
    // write: the writer takes a piece as handed over when it read the clock,
    // so that a thread held there (a busy machine) hands it over that much
    // later than it counts, and the wire may be that much further behind.
    nanoseconds longest_unseen{0};
};
Watch watch;
thread_local Clock::time_point last_reading{};

Clock::time_point time_now() { return vt.here() ? Clock::time_point(nanoseconds(vt.ns)) : Clock::now(); }

}  // namespace

namespace zeldtu::sys {

timespec now() {
    if (vt.here()) return to_timespec(vt.ns);
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    last_reading = Clock::time_point(nanoseconds(to_ns(t)));
    return t;
}

void sleep_until(const timespec& t) {
    if (vt.here()) {
        if (to_ns(t) > vt.ns) vt.ns = std::max(vt.wake(to_ns(t)), to_ns(t));
        return;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

}  // namespace zeldtu::sys

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    if (fd != watch.fd.load()) return syscall(SYS_write, fd, buf, n);
    const Clock::time_point at = time_now();
    const ssize_t r = syscall(SYS_write, fd, buf, n);
    if (r <= 0) return r;  // a full queue: the writer tries again
    watch.handed.push_back({at, static_cast<size_t>(r)});
    if (!vt.here()) watch.longest_unseen = std::max(watch.longest_unseen, at - last_reading);
    if (watch.writes++ == watch.stall_at) {
        if (vt.here()) {
            vt.ns += nanoseconds(watch.stall).count();
        } else {
            std::this_thread::sleep_for(watch.stall);
        }
    }
    return r;
}

namespace {

void start_watching(int fd, int stall_at = -1, milliseconds stall = milliseconds(0)) {
    watch.fd = -1;
    watch.stall_at = stall_at;
    watch.stall = stall;
    watch.writes = 0;
    watch.handed.clear();
    watch.longest_unseen = nanoseconds(0);
    watch.fd = fd;
}

// This thread on the virtual clock while it lives, from the monotonic
// clock's next whole second (a tick's phase the same in every run); a sleep
// until t ends at wake(t).
class Virtual {
public:
    explicit Virtual(std::function<long long(long long)> wake) {
        vt.ns = (to_ns(zeldtu::sys::now()) / 1000000000LL + 1) * 1000000000LL;
        vt.wake = std::move(wake);
        vt.thread = pthread_self();
        vt.on = true;
    }
    ~Virtual() { vt.on = false; }
    Virtual(const Virtual&) = delete;
    Virtual& operator=(const Virtual&) = delete;
    static Clock::time_point now() { return Clock::time_point(nanoseconds(vt.ns)); }
    static void pass(nanoseconds d) { vt.ns += d.count(); }
};

long long on_time(long long t) { return t; }
std::function<long long(long long)> late_by(microseconds late) {
    return [late](long long t) { return t + nanoseconds(late).count(); };
}
// Sleeps that end on the next tick of a kernel without high-resolution timers.
std::function<long long(long long)> tick(milliseconds every) {
    const long long ns = nanoseconds(every).count();
    return [ns](long long t) { return (t + ns - 1) / ns * ns; };
}

nanoseconds wire(size_t n) { return nanoseconds(zeldtu::wire_ns(static_cast<long long>(n))); }

// The wire as the pieces handed to the driver keep it: each piece goes on
// the wire once the ones before it are through.
struct WireSeen {
    microseconds most_ahead{0};  // the most the driver held ahead of the wire
    double use = 0;              // the wire's busy time over the time from the first piece to its end
};
WireSeen wire_seen(const std::vector<Handed>& handed) {
    Clock::time_point wire_free{};
    nanoseconds busy{0};
    WireSeen w;
    for (const auto& h : handed) {
        wire_free = std::max(wire_free, h.at) + wire(h.n);
        busy += wire(h.n);
        w.most_ahead = std::max(w.most_ahead, std::chrono::duration_cast<microseconds>(wire_free - h.at));
    }
    if (!handed.empty()) {
        w.use = std::chrono::duration<double>(busy).count() /
                std::chrono::duration<double>(wire_free - handed.front().at).count();
    }
    return w;
}
microseconds most_ahead(const std::vector<Handed>& handed) { return wire_seen(handed).most_ahead; }

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 256);
    return b;
}

constexpr auto kTwoPieces = microseconds(2 * zeldtu::kPieceNs / 1000 + 1);

// On a clock that wakes on time, each piece is handed over at the exact wire
// time of the bytes before it, from the call on a new port, through a
// second of back-to-back calls (a schedule that rounds a piece's time down
// is 0.6 ms ahead by then), and again from a call after an idle line; each
// call returns when the wire is through with its bytes.
TEST(Schedule, PiecesGoOnTheExactWireTime) {
    struct Case {
        int len, calls;
        milliseconds idle_before;
        std::vector<size_t> pieces;  // of the first call
    };
    const Case cases[] = {
        {16, 1, {}, {16}}, {17, 1, {}, {16, 1}}, {40, 1, {}, {16, 16, 8}}, {1, 1, {}, {1}}, {33, 1, {}, {16, 16, 1}},
        {258, 90, {}, {}}, {258, 3, milliseconds(50), {}},
    };
    for (const auto& c : cases) {
        Sink sink;
        const Bytes data = pattern(static_cast<size_t>(c.len));
        const Virtual v(on_time);
        if (c.idle_before.count() > 0) {
            ASSERT_EQ(zeldtu::serial_write(sink.fd(), data.data(), c.len), c.len);
            Virtual::pass(c.idle_before);
        }
        start_watching(sink.fd());
        const auto start = Virtual::now();
        for (int i = 0; i < c.calls; ++i) {
            ASSERT_EQ(zeldtu::serial_write(sink.fd(), data.data(), c.len), c.len);
            EXPECT_EQ(Virtual::now() - start, wire(static_cast<size_t>(c.len) * static_cast<size_t>(i + 1)))
                << "len " << c.len << ": call " << i << " returns";
        }
        watch.fd = -1;
        size_t before = 0;
        std::vector<size_t> sizes;
        for (const auto& h : watch.handed) {
            ASSERT_EQ(h.at - start, wire(before)) << "len " << c.len << ": the piece after " << before << " bytes";
            before += h.n;
            sizes.push_back(h.n);
        }
        EXPECT_EQ(before, static_cast<size_t>(c.len * c.calls));
        if (!c.pieces.empty()) {
            EXPECT_EQ(sizes, c.pieces) << "len " << c.len;
        }
    }
}

// Wake-ups as late as a kernel makes them: on time, a little late, on a
// coarse tick (a kernel without high-resolution timers), a few milliseconds
// late.  However late they come, within the lead's bound, the line stays
// full: a late wake-up hands over at once what the wire carried meanwhile,
// as far as the wire has room within the lead.  Wake-ups within a piece's
// time keep the driver within two pieces of the wire; later ones, within the
// bound.
TEST(Schedule, LateWakeUpsKeepTheLineFull) {
    struct Case {
        const char* name;
        std::function<long long(long long)> wake;
        microseconds most_ahead;
    };
    const Case cases[] = {
        {"on time", on_time, kTwoPieces},
        {"300 us late", late_by(microseconds(300)), kTwoPieces},
        {"2 ms late", late_by(microseconds(2000)), microseconds(zeldtu::kMostAheadUs)},
        {"a 4 ms tick", tick(milliseconds(4)), microseconds(zeldtu::kMostAheadUs)},
        {"a 10 ms tick", tick(milliseconds(10)), microseconds(zeldtu::kMostAheadUs)},
        {"15 ms late", late_by(microseconds(15000)), microseconds(zeldtu::kMostAheadUs)},
    };
    const Bytes data = pattern(250);
    for (const auto& c : cases) {
        Sink sink;
        const Virtual v(c.wake);
        start_watching(sink.fd());
        for (int i = 0; i < 400; ++i) ASSERT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 250), 258);
        watch.fd = -1;
        const WireSeen w = wire_seen(watch.handed);
        printf("wake-ups %s: the line busy %.4f of the time, at most %ld us ahead of the wire\n", c.name, w.use,
               static_cast<long>(w.most_ahead.count()));
        EXPECT_GE(w.use, 0.99) << c.name;
        EXPECT_LE(w.most_ahead, c.most_ahead) << c.name;
    }
}

// One wake-up 30 ms late, beyond what any lead covers: the wire idles, and
// the writer does not make up for it in a burst beyond the bound.  Then the
// lead shrinks again as wake-ups come on time: within half a minute the
// driver is back within two pieces of the wire.
TEST(Schedule, TheLeadFollowsTheWakeUps) {
    Sink sink;
    int sleeps = 0;
    const Virtual v([&sleeps](long long t) { return ++sleeps == 20 ? t + 30000000LL : t; });
    const Bytes data = pattern(250);
    start_watching(sink.fd());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 250), 258);
    EXPECT_GT(sleeps, 20);
    EXPECT_LE(most_ahead(watch.handed), microseconds(zeldtu::kMostAheadUs));
    for (int i = 0; i < 2500; ++i) ASSERT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 250), 258);
    start_watching(sink.fd());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 250), 258);
    watch.fd = -1;
    EXPECT_LE(most_ahead(watch.handed), kTwoPieces) << "after " << sleeps << " wake-ups on time";
}

// The stall rule with a lead: the DTU sees the line quiet for the hold-up
// less what the wire still had to carry.  With wake-ups on a 10 ms tick the
// writer keeps up to its widest lead ahead, so a hold-up of DTU_QUIET_MS
// after a piece can still leave the frame whole; the writer splits the frame
// exactly when the quiet the wire saw reaches DTU_QUIET_MS, writes nothing
// more of it, and its next frame waits for DTU_QUIET_MS of quiet.
TEST(Schedule, AStallSplitsAFrameByTheQuietTheWireSaw) {
    const Bytes data = pattern(250);
    int whole = 0, split = 0;
    for (int hold_ms : {60, 95, 100, 103, 106, 110, 130}) {
        Sink sink;
        const Virtual v(tick(milliseconds(10)));
        start_watching(sink.fd(), 4 * 17 + 8, milliseconds(hold_ms));  // after the ninth piece of the fifth frame
        for (int i = 0; i < 4; ++i) ASSERT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 250), 258);
        const int r = zeldtu::send_frame(sink.fd(), data.data(), 250);
        const std::vector<Handed> held(watch.handed.begin(), watch.handed.begin() + 4 * 17 + 9);
        Clock::time_point wire_free{};
        for (const auto& h : held) wire_free = std::max(wire_free, h.at) + wire(h.n);
        const auto quiet = held.back().at + milliseconds(hold_ms) - wire_free;
        if (quiet < milliseconds(DTU_QUIET_MS)) {
            ++whole;
            EXPECT_EQ(r, 258) << "held " << hold_ms << " ms, the wire quiet " << quiet.count() << " ns";
        } else {
            ++split;
            EXPECT_EQ(r, 9 * 16) << "held " << hold_ms << " ms, the wire quiet " << quiet.count() << " ns";
            EXPECT_EQ(watch.writes, 4 * 17 + 9) << "nothing more of the frame";
            const auto stopped = Virtual::now();
            start_watching(sink.fd());
            ASSERT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 250), 258);
            EXPECT_GE(watch.handed.front().at - stopped, milliseconds(DTU_QUIET_MS));
        }
        watch.fd = -1;
    }
    EXPECT_GT(whole, 2);
    EXPECT_GT(split, 0);
}

// Real time from here.

// The lead's bound as the writer can keep it: beyond it by no more than the
// longest its thread was held between reading the clock and writing.
microseconds bound_kept() {
    return microseconds(zeldtu::kMostAheadUs) + std::chrono::ceil<microseconds>(watch.longest_unseen);
}

// The longest time between two writes the watch saw.
milliseconds longest_between_writes() {
    nanoseconds most{0};
    for (size_t i = 1; i < watch.handed.size(); ++i) most = std::max(most, watch.handed[i].at - watch.handed[i - 1].at);
    return std::chrono::duration_cast<milliseconds>(most);
}

// A caller that comes back some time after each frame: back to back, within
// the lead, or later.  However late it comes, the driver is never given
// more than the lead's bound ahead of the wire.  On the real clock: a machine
// that holds the writer for the quiet time splits a frame, as it should,
// and the call says so; such a run is not judged, said, where the writes show
// the hold (the writer splits only once the wire has been quiet that long,
// less its lead).
TEST(Pace, NeverAheadOfTheWire) {
    const Bytes data = pattern(250);
    for (int gap_ms : {0, 1, 10, 19}) {
        Sink sink;
        start_watching(sink.fd());
        int split_at = -1;
        for (int i = 0; i < 8 && split_at < 0; ++i) {
            if (zeldtu::send_frame(sink.fd(), data.data(), 250) != 258) split_at = i;
            std::this_thread::sleep_for(milliseconds(gap_ms));
        }
        watch.fd = -1;
        if (split_at >= 0) {
            ASSERT_GE(longest_between_writes(), milliseconds(DTU_QUIET_MS - DTU_LEAD_MS))
                << "frame " << split_at << " split with no hold of the writer to show for it";
            printf("caller back after %d ms: frame %d split by a hold of the writer (%ld ms between two writes): not "
                   "judged\n",
                   gap_ms, split_at, static_cast<long>(longest_between_writes().count()));
            continue;
        }
        EXPECT_EQ(watch.handed.size(), 8u * 17);
        const microseconds ahead = most_ahead(watch.handed);
        EXPECT_LE(ahead, bound_kept()) << "caller back after " << gap_ms << " ms";
        printf("caller back after %d ms: at most %ld us handed over ahead of the wire (bound %d; the thread held "
               "up to %ld us between reading the clock and writing)\n",
               gap_ms, static_cast<long>(ahead.count()), zeldtu::kMostAheadUs,
               static_cast<long>(std::chrono::duration_cast<microseconds>(watch.longest_unseen).count()));
        EXPECT_EQ(sink.bytes(8 * 258).size(), 8u * 258);
    }
}

// A hold-up shorter than the DTU's quiet time leaves the frame whole, and the
// pieces after it are paced again rather than handed over in a burst.  On
// the virtual clock: a busy machine holding the test as well would make the
// hold-up one of the quiet time, which splits the frame as it should.
TEST(Pace, AShortHoldUpKeepsTheFrameAndThePace) {
    Sink sink;
    const Bytes data = pattern(250);
    const Virtual v(on_time);
    start_watching(sink.fd(), 5, milliseconds(DTU_QUIET_MS / 2));
    EXPECT_EQ(zeldtu::send_frame(sink.fd(), data.data(), 250), 258);
    watch.fd = -1;
    EXPECT_LE(most_ahead(watch.handed), bound_kept());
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
        auto seen = std::make_unique<zt::FramesSeen>(std::make_unique<zeldtu::tools::EchoDtu>(zeldtu::tools::Options{}));
        seen_ = seen.get();
        dtu_ = std::make_unique<zeldtu::tools::Peer>(master_, zeldtu::tools::Options{}, std::move(seen));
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
        const size_t before = seen_->frames().size();
        EXPECT_EQ(zeldtu_dog(fd_), 8);
        EXPECT_TRUE(seen_->wait_for([before](const std::vector<zeldtu::tools::Frame>& fs) {
            return fs.size() > before && fs.back().cmd == DTU_CMD_DOG;
        }));
        Bytes out;
        for (const auto& f : seen_->frames()) {
            if (f.cmd == DTU_CMD_DATA) out.insert(out.end(), f.payload.begin(), f.payload.end());
        }
        return out;
    }
    std::vector<std::string> faults() { return faults_.lines(); }

    int master_ = -1, slave_ = -1, fd_ = -1;
    zt::DtuFaults faults_;  // before dtu_, which tells it from its thread
    std::unique_ptr<zeldtu::tools::Peer> dtu_;
    zt::FramesSeen* seen_ = nullptr;  // dtu_'s behaviour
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
