// SPDX-License-Identifier: MIT
// The simulated DTU's line and its behaviours: what a behaviour holds goes
// out when it falls due, whoever drives it, and the replaying DTU hands
// over to the one after it once played out.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "common/quiet.hpp"
#include "fixtures.hpp"
#include "link/pace.hpp"
#include "sim/peer.hpp"
#include "sim/replay_dtu.hpp"
#include "zeldtu.h"

namespace {

using zeldtu::tools::Behaviour;
using zeldtu::tools::Frame;
using zeldtu::tools::Output;
using zeldtu::tools::Peer;
using zt::Bytes;
using Clock = std::chrono::steady_clock;

#define NEED_PTY() \
    if (!zt::pty_available()) GTEST_SKIP() << "no pseudo-terminal on this machine"

// A pseudo-terminal: the DTU on its master side, the test on the other.
struct Pty {
    Pty() {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty() {
        close(master);
        close(slave);
    }
    void put(const Bytes& b) const { ASSERT_EQ(write(slave, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Reads n bytes, waiting up to 10 s for them.
    Bytes take(size_t n) const {
        Bytes got;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (got.size() < n && Clock::now() < until) {
            pollfd p{slave, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            uint8_t buf[256];
            const ssize_t k = read(slave, buf, std::min(sizeof buf, n - got.size()));
            if (k > 0) got.insert(got.end(), buf, buf + k);
        }
        return got;
    }
    int master = -1, slave = -1;
};

// Answers each keep-alive a while later with a data frame holding its
// number; what the test hands it goes out at once.
struct Delayed final : Behaviour {
    static constexpr double kDelay = 0.08;
    void on_frame(const Frame& f, Output&) override {
        if (f.cmd == DTU_CMD_DOG) due.push_back({f.at + kDelay, static_cast<uint8_t>(++dogs)});
    }
    double next_due() const override { return due.empty() ? kNothingDue : due.front().first; }
    int take_due(double now, Output& out) override {
        int n = 0;
        for (; !due.empty() && due.front().first <= now; ++n) {
            out.send_frame(DTU_CMD_DATA, {due.front().second});
            due.erase(due.begin());
        }
        return n;
    }
    std::vector<std::pair<double, uint8_t>> due;
    int dogs = 0;
};

TEST(Dtu, WhatABehaviourHoldsGoesOutWhenDue) {
    NEED_PTY();
    Pty pty;
    Peer dtu(pty.master, {}, std::make_unique<Delayed>());
    dtu.start();
    const auto t0 = Clock::now();
    pty.put(zt::concat({zt::frame(DTU_CMD_DOG, {}), zt::frame(DTU_CMD_DOG, {})}));
    EXPECT_EQ(pty.take(18), zt::concat({zt::frame(DTU_CMD_DATA, {1}), zt::frame(DTU_CMD_DATA, {2})}));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(80)) << "sent before it fell due";
    // Driven from outside: due at once, and sent without a frame from the line.
    dtu.act([](Behaviour& b, Output&) { static_cast<Delayed&>(b).due.push_back({0, 9}); });
    EXPECT_EQ(pty.take(9), zt::frame(DTU_CMD_DATA, {9}));
}

// Records what the DTU notes.
struct Notes final : zeldtu::tools::DtuEvents {
    void note(const std::string& s) override {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(s);
    }
    std::mutex m;
    std::vector<std::string> lines;
};

TEST(Dtu, AReplayPlayedOutHandsOverToTheNextBehaviour) {
    NEED_PTY();
    using zeldtu::tools::Kind;
    using zeldtu::tools::Record;
    using zeldtu::tools::Side;
    Pty pty;
    Notes notes;
    const Bytes restart = zt::frame(DTU_CMD_RESTART, {}), answer = zt::frame(DTU_CMD_PROBE, {0x01});
    std::vector<Record> capture = {{Side::dtu, {1000, 0}, restart, {Kind::frame}},
                                   {Side::host, {1000, 10000}, zt::text("XY"), {Kind::stray}}};
    zeldtu::tools::Options echo;
    echo.echo = true;
    auto then = std::make_unique<zeldtu::tools::EchoDtu>(echo);
    Peer dtu(pty.master, {}, std::make_unique<zeldtu::tools::ReplayDtu>(std::make_shared<const zeldtu::tools::Replay::Script>(zeldtu::tools::Replay::Script::of(std::move(capture))), std::move(then), notes));
    dtu.set_events(notes);
    dtu.start();
    pty.put(restart);
    EXPECT_EQ(pty.take(2), zt::text("XY")) << "the capture's DTU record";
    pty.put(zt::frame(DTU_CMD_PROBE, {}));
    EXPECT_EQ(pty.take(answer.size()), answer) << "the echoing DTU's answer";
    dtu.stop();
    std::lock_guard<std::mutex> g(notes.m);
    ASSERT_GE(notes.lines.size(), 3u);
    EXPECT_EQ(notes.lines.front(), "replay: <- restart #1: as at 0.000 s into the capture, 1 record to send");
    EXPECT_NE(std::find(notes.lines.begin(), notes.lines.end(), "replay: echoing from now on"), notes.lines.end());
    EXPECT_EQ(notes.lines.back().rfind("replay: stopped at record 2 of 2", 0), 0u) << notes.lines.back();
}

// A delay longer than poll's int of milliseconds holds (30 days here,
// under a --max-delay of a year) is slept through, not spun on.
TEST(Dtu, ADelayOfDaysCostsNoTimeWhileWaiting) {
    NEED_PTY();
    Pty pty;
    auto behaviour = std::make_unique<Delayed>();
    behaviour->due.push_back({30.0 * 86400, 1});
    Peer dtu(pty.master, {}, std::move(behaviour));
    const auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto before = cpu();
    dtu.start();
    usleep(300000);
    dtu.stop();
    // A spinning line's thread takes most of the 300 ms; a busy machine
    // only gives it less.
    EXPECT_LT(cpu() - before, std::chrono::milliseconds(100));
}

// What the DTU is told through, holding back its frames: a frame waits
// until its event is handed on.
struct HeldEvents final : zeldtu::tools::DtuEvents {
    HeldEvents() { wake.open(); }
    void sent(uint8_t, std::span<const uint8_t>) override { ++told_; }
    uint64_t told() const override { return told_; }
    bool handed_on(uint64_t n) const override { return n <= handed; }
    int handed_on_fd() const override { return wake.fd(); }
    void hand_on() {
        handed = told_.load();
        wake.wake();
    }
    std::atomic<uint64_t> told_{0}, handed{0};
    zeldtu::tools::WakePipe wake;
};

TEST(Dtu, AFrameGoesOutOnlyOnceItsEventIsHandedOn) {
    NEED_PTY();
    Pty pty;
    HeldEvents events;
    zeldtu::tools::Options echo;
    echo.echo = true;
    Peer dtu(pty.master, echo);
    dtu.set_events(events);
    dtu.start();
    pty.put(zt::frame(DTU_CMD_DATA, zt::text("hi")));
    pollfd p{pty.slave, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the echo went out before its event was handed on";
    events.hand_on();
    EXPECT_EQ(pty.take(10), zt::frame(DTU_CMD_DATA, zt::text("hi")));
}

// An application that never reads the echoes: the DTU's queue stops at
// its bound and the line is held (the application's writes back up in its
// terminal), as a DTU whose buffer is full holds it.
TEST(Dtu, EchoesNeverReadHoldTheLineAtTheQueuesBound) {
    NEED_PTY();
    Pty pty;
    zeldtu::tools::Options echo;
    echo.echo = true;
    Peer dtu(pty.master, echo);
    dtu.start();
    fcntl(pty.slave, F_SETFL, fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
    const Bytes frame = zt::frame(DTU_CMD_DATA, Bytes(20472, 0x61));
    size_t written = 0;
    // Written until the terminal takes no more for a second.
    for (auto last = Clock::now(); Clock::now() - last < std::chrono::seconds(1);) {
        const ssize_t w = write(pty.slave, frame.data() + written % frame.size(), frame.size() - written % frame.size());
        if (w > 0) {
            written += static_cast<size_t>(w);
            last = Clock::now();
        } else {
            usleep(10000);
        }
        ASSERT_LT(written, 64u << 20) << "the line was never held";
    }
    EXPECT_GE(dtu.queued(), zeldtu::tools::Outgoing::kHoldAt - frame.size());
    EXPECT_LE(dtu.queued(), zeldtu::tools::Outgoing::kMostQueued);
}

// The DTU's quiet counts from when the wire has carried what was read, as
// far as a paced writer's lead reaches: pieces the writer handed over ahead
// of the wire leave a gap that is shorter on the wire than between reads.
TEST(Dtu, TheQuietCountsFromTheEndOfTheWireTime) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    const Clock::time_point t0{std::chrono::seconds(1000)};
    const auto wire = [](long long n) { return nanoseconds(zeldtu::wire_ns(n)); };
    const auto quiet = milliseconds(DTU_QUIET_MS);
    const auto lead = milliseconds(DTU_LEAD_MS);
    struct Read {
        milliseconds at;
        size_t n;
    };
    struct Case {
        const char* what;
        std::vector<Read> reads;
        nanoseconds heard;  // after t0
    } cases[] = {
        {"nothing read but a hold", {{milliseconds(5), 0}}, milliseconds(5)},
        {"one piece", {{milliseconds(0), 16}}, wire(16)},
        {"two pieces in one instant", {{milliseconds(0), 16}, {milliseconds(0), 16}}, wire(32)},
        {"a piece once the wire is through", {{milliseconds(0), 16}, {milliseconds(50), 16}}, milliseconds(50) + wire(16)},
        {"a backlog read at once", {{milliseconds(0), 4096}}, lead},
    };
    for (const Case& c : cases) {
        zeldtu::tools::QuietLine line;
        for (const Read& r : c.reads) line.read_at(t0 + r.at, r.n);
        EXPECT_EQ(line.quiet_from(), t0 + c.heard + quiet) << c.what;
        EXPECT_FALSE(line.quiet(line.quiet_from() - nanoseconds(1))) << c.what;
        EXPECT_TRUE(line.quiet(line.quiet_from())) << c.what;
    }
}

// A reader whose wait ended late, in the middle of a frame, gives the line a
// moment more only where the quiet time had run out by the time it woke
// and the wait ended kHeldOff or more late.
TEST(Dtu, AReaderHeldOffGivesTheLineAMoment) {
    using std::chrono::milliseconds;
    const Clock::time_point t0{std::chrono::seconds(1000)};
    const auto quiet = milliseconds(DTU_QUIET_MS);
    struct Case {
        const char* what;
        milliseconds due, woke;  // after the last read, at t0
        bool moment;
    } cases[] = {
        {"held off past the quiet time", quiet + milliseconds(1), milliseconds(300), true},
        {"held off just kHeldOff", quiet, quiet + zeldtu::tools::kHeldOff, true},
        {"woke on time past the quiet time", quiet, quiet + zeldtu::tools::kHeldOff - milliseconds(1), false},
        {"held off within the quiet time", milliseconds(20), quiet - milliseconds(1), false},
    };
    for (const Case& c : cases) {
        zeldtu::tools::QuietLine line;
        line.read_at(t0);
        const auto late = line.give_a_moment_if_held_off(t0 + c.due, t0 + c.woke);
        EXPECT_EQ(late.has_value(), c.moment) << c.what;
        if (!c.moment) {
            EXPECT_EQ(line.quiet_from(), t0 + quiet) << c.what;
            continue;
        }
        EXPECT_EQ(*late, c.woke - c.due) << c.what;
        EXPECT_EQ(line.quiet_from(), t0 + c.woke + zeldtu::tools::kMoment) << c.what;
        EXPECT_FALSE(line.quiet(t0 + c.woke)) << c.what;
        EXPECT_TRUE(line.quiet(line.quiet_from())) << c.what;
    }
}

}  // namespace
