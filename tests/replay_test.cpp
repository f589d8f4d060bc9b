// SPDX-License-Identifier: MIT
// The replay's timing and ties, on a virtual clock.
#include "capture/replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "link/frame.hpp"
#include "zeldtu.h"

namespace {

using zeldtu::tools::Kind;
using zeldtu::tools::Record;
using zeldtu::tools::Replay;
using zeldtu::tools::Side;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr int R = DTU_CMD_RESTART, D = DTU_CMD_DOG, P = DTU_CMD_PROBE, T = DTU_CMD_DATA;

// Records at seconds into the capture (which begins at its first record).
timeval tv(double s) {
    const long us = std::lround(s * 1e6);
    return {1700000000 + us / 1000000, us % 1000000};
}
// An application's frame of that command, or (cmd -1) bytes of a fault.
Record app(double at, int cmd) {
    if (cmd < 0) return {Side::dtu, tv(at), {0x12}, {Kind::stray}};
    const zeldtu::Header h = zeldtu::make_header(static_cast<uint8_t>(cmd), 0);
    return {Side::dtu, tv(at), Bytes(h.begin(), h.end()), {Kind::frame}};
}
// A DTU record, known by its tag.
Record dtu(double at, uint8_t tag) { return {Side::host, tv(at), {tag}, {Kind::stray}}; }

class ReplayClock : public ::testing::Test {
protected:
    Replay make(std::vector<Record> records) {
        return Replay(std::move(records), [this](const std::string& s) { log.push_back(s); });
    }
    // What falls due up to t, by tag.
    Bytes due(Replay& r, Replay::Clock::time_point t) {
        Bytes tags;
        while (const auto b = r.take_due(t)) tags.push_back(b->bytes.at(0));
        return tags;
    }
    bool logged(const std::string& part) const {
        for (const std::string& s : log) {
            if (s.find(part) != std::string::npos) return true;
        }
        return false;
    }
    const Replay::Clock::time_point t0 = Replay::Clock::now();
    std::vector<std::string> log;
};

// The DTU answered the third probe only: the replay answers the third probe
// of a start-up, its recorded 5 ms after it.
TEST_F(ReplayClock, AnAnswerWaitsForItsProbe) {
    Replay r = make({app(0, R), app(2, D), app(2, P), app(3, D), app(3, P), app(4, D), app(4, P), dtu(4.005, 'a'),
                     app(4.1, DTU_CMD_CONFIG)});
    r.frame(R, t0);
    for (int i = 0; i < 2; ++i) {
        r.frame(D, t0 + milliseconds(2000 + 1000 * i));
        r.frame(P, t0 + milliseconds(2000 + 1000 * i));
        EXPECT_EQ(r.next_due(), Replay::Clock::time_point::max()) << "probe " << i + 1;
    }
    r.frame(D, t0 + milliseconds(4000));
    r.frame(P, t0 + milliseconds(4000));
    EXPECT_EQ(r.next_due(), t0 + milliseconds(4005));
    EXPECT_EQ(due(r, t0 + milliseconds(4004)), Bytes{});
    EXPECT_FALSE(r.played_out());
    EXPECT_EQ(due(r, t0 + milliseconds(4005)), Bytes{'a'});
    EXPECT_TRUE(r.played_out());
    EXPECT_TRUE(logged("<- probe #3: as at 4.000 s into the capture, 1 record to send")) << log.at(0);
    EXPECT_TRUE(logged("played out: 1 record of the DTU's sent"));
    EXPECT_EQ(r.where(), "at record 8 of 9 (4.005 s into the capture), 1 of 1 DTU record sent");
}

// A DTU plugged in again plays the same script from its start, whatever the
// one before it had come to: the progress is each replay's own.
TEST_F(ReplayClock, EachReplayOfOneScriptKeepsItsOwnProgress) {
    const auto script = std::make_shared<const Replay::Script>(
        Replay::Script::of({app(0, R), app(1, P), dtu(1.005, 'a'), app(2, T), dtu(2.01, 'b')}));
    Replay first(script, [](const std::string&) {});
    first.frame(R, t0);
    first.frame(P, t0 + milliseconds(1000));
    first.frame(T, t0 + milliseconds(2000));
    EXPECT_EQ(due(first, t0 + milliseconds(3000)), (Bytes{'a', 'b'}));
    ASSERT_TRUE(first.played_out());
    Replay again(script, [this](const std::string& s) { log.push_back(s); });
    EXPECT_FALSE(again.played_out());
    again.frame(R, t0 + milliseconds(5000));
    again.frame(P, t0 + milliseconds(6000));
    again.frame(T, t0 + milliseconds(7000));
    EXPECT_EQ(due(again, t0 + milliseconds(8000)), (Bytes{'a', 'b'}));
    EXPECT_FALSE(logged("no counterpart")) << log.at(0);
}

// What the DTU said before the application's first frame goes once the
// line is opened, at its recorded spacing.
TEST_F(ReplayClock, RecordsBeforeAnyFrameWaitForTheFirstByte) {
    Replay r = make({dtu(1.0, 'x'), dtu(1.1, 'y'), dtu(1.3, 'z'), app(1.5, R)});
    EXPECT_EQ(due(r, t0 + milliseconds(5000)), Bytes{}) << "sent before the application opened the line";
    const auto opened = t0 + milliseconds(5000);
    r.opened(opened);
    EXPECT_EQ(due(r, opened), Bytes{'x'});
    EXPECT_EQ(due(r, opened + milliseconds(99)), Bytes{});
    EXPECT_EQ(due(r, opened + milliseconds(100)), Bytes{'y'});
    EXPECT_EQ(due(r, opened + milliseconds(300)), Bytes{'z'});
}

// A frame the capture never saw is said; the next frame that ties goes on.
TEST_F(ReplayClock, AFrameWithNoCounterpartIsSaidAndPassedOver) {
    Replay r = make({app(0, T), dtu(0.01, '1'), app(0.1, T), dtu(0.11, '2')});
    r.frame(T, t0);
    r.frame(D, t0 + milliseconds(5));
    EXPECT_TRUE(logged("<- keep-alive #1: no counterpart in the capture; at record 1 of 4 (0.000 s into the capture), 0 of 2"));
    r.frame(T, t0 + milliseconds(50));
    r.frame(T, t0 + milliseconds(60));
    EXPECT_TRUE(logged("<- data #3: no counterpart in the capture"));
    EXPECT_EQ(due(r, t0 + milliseconds(100)), (Bytes{'1', '2'}));
}

// Records go out in the capture's order even where the application's
// frames came closer together than in the capture.
TEST_F(ReplayClock, RecordsKeepTheCapturesOrder) {
    Replay r = make({app(0, T), dtu(0.050, '1'), app(0.049, T), dtu(0.051, '2')});
    r.frame(T, t0);
    r.frame(T, t0 + milliseconds(1));  // its record falls due at 3 ms, before the first's 50
    EXPECT_EQ(due(r, t0 + milliseconds(10)), Bytes{});
    EXPECT_EQ(due(r, t0 + milliseconds(50)), (Bytes{'1', '2'}));
}

// Frames are known by their number since the last restart: a second
// start-up gets the second start-up's answers, and what the first still
// waited for is given up.
TEST_F(ReplayClock, EachRestartBeginsTheCapturesNextPart) {
    Replay r = make({app(0, R), app(2, P), dtu(2.1, 'a'), app(3, P), dtu(3.1, 'b'),
                     app(10, R), app(12, P), dtu(12.1, 'c')});
    r.frame(R, t0);
    r.frame(P, t0 + milliseconds(2000));
    EXPECT_EQ(due(r, t0 + milliseconds(2100)), Bytes{'a'});
    r.frame(R, t0 + milliseconds(2500));
    EXPECT_TRUE(logged("1 record given up: the frames they answered never came before the restart"));
    r.frame(P, t0 + milliseconds(4500));
    EXPECT_EQ(due(r, t0 + milliseconds(4600)), Bytes{'c'});
    EXPECT_TRUE(r.played_out());
    r.frame(R, t0 + milliseconds(5000));
    EXPECT_TRUE(logged("<- restart #1: no counterpart in the capture"));
}

// The library's receiver asks for a restart after a run of empty frames,
// wherever it reads them among its sends: data frames keep their numbers
// across such a restart, until the next start-up.
TEST_F(ReplayClock, DataFramesAreNumberedSinceTheStartUp) {
    Replay r = make({app(0, R), app(2, P), dtu(2.01, 'a'), app(3, DTU_CMD_CONFIG), app(3.1, T), dtu(3.11, '1'),
                     app(3.2, R), app(3.3, T), dtu(3.31, '2'), app(3.4, T), dtu(3.41, '3')});
    r.frame(R, t0);
    r.frame(P, t0 + milliseconds(2000));
    r.frame(DTU_CMD_CONFIG, t0 + milliseconds(3000));
    r.frame(T, t0 + milliseconds(3100));
    r.frame(T, t0 + milliseconds(3200));  // before the restart, where the capture had it after
    r.frame(R, t0 + milliseconds(3300));
    r.frame(T, t0 + milliseconds(3400));
    EXPECT_EQ(due(r, t0 + milliseconds(4000)), (Bytes{'a', '1', '2', '3'}));
    EXPECT_TRUE(r.played_out());
    EXPECT_FALSE(logged("no counterpart"));
    // A new start-up: data #1 again is the new start-up's, which the capture has none of.
    r.frame(R, t0 + milliseconds(5000));
    r.frame(P, t0 + milliseconds(7000));
    r.frame(T, t0 + milliseconds(8000));
    EXPECT_TRUE(logged("<- data #1: no counterpart in the capture"));
}

// The application's fault records (bytes of no frame) tie nothing.
TEST_F(ReplayClock, FaultsOfTheApplicationTieNothing) {
    Replay r = make({app(0, T), app(0.005, -1), dtu(0.01, '1')});
    r.frame(T, t0);
    EXPECT_EQ(r.next_due(), t0 + milliseconds(10));
}

// A capture trimmed of its opening restart: the application's restart is
// tied to the capture's start, not to the restart its receiver sent later in
// the session, and the replay goes as the whole capture's does.
TEST_F(ReplayClock, ATrimmedCaptureBeginsWithItsFirstStartUp) {
    const std::vector<Record> whole = {app(0, R), app(2, P), app(3, P), dtu(3.005, 'a'), app(3.1, DTU_CMD_CONFIG),
                                       app(3.2, T), dtu(3.21, '1'), app(5, R), app(5.1, T), dtu(5.11, '2')};
    const auto play = [&](std::vector<Record> records) {
        Replay r = make(std::move(records));
        const milliseconds at[] = {milliseconds(0), milliseconds(2000), milliseconds(3000), milliseconds(3100),
                                   milliseconds(3200), milliseconds(3300)};
        const int cmd[] = {R, P, P, DTU_CMD_CONFIG, T, T};
        Bytes tags;
        for (int i = 0; i < 6; ++i) {
            r.frame(static_cast<uint8_t>(cmd[i]), t0 + at[i]);
            const Bytes now = due(r, t0 + at[i] + milliseconds(50));
            tags.insert(tags.end(), now.begin(), now.end());
        }
        return tags;
    };
    EXPECT_EQ(play(whole), (Bytes{'a', '1', '2'}));
    log.clear();
    EXPECT_EQ(play(std::vector<Record>(whole.begin() + 1, whole.end())), (Bytes{'a', '1', '2'}));
    EXPECT_TRUE(logged("<- restart #1: tied to the start of the capture, which has no restart before its first probe"));
    EXPECT_FALSE(logged("no counterpart"));
}

// Times that are far apart or out of any range are taken without overflow
// (the sanitizer build aborts on it), and no record waits longer than the
// cap; the cut is said.
TEST_F(ReplayClock, HostileTimesAreTakenSafelyAndDelaysCapped) {
    // The board's time_t may have 32 bits: 300 years is then its whole range.
    constexpr time_t kMax = std::numeric_limits<time_t>::max(), kMin = std::numeric_limits<time_t>::min();
    constexpr time_t k300Years = static_cast<time_t>(std::min<long long>(300LL * 365 * 86400, kMax));
    const auto at = [](time_t s, suseconds_t us, Side to, uint8_t tag) {
        if (to == Side::host) return Record{to, {s, us}, {tag}, {Kind::stray}};
        const zeldtu::Header h = zeldtu::make_header(tag, 0);
        return Record{to, {s, us}, Bytes(h.begin(), h.end()), {Kind::frame}};
    };
    const struct {
        const char* what;
        std::vector<Record> records;
        milliseconds cap, waited;
        const char* said;
    } cases[] = {
        {"300 years apart", {at(0, 0, Side::dtu, T), at(k300Years, 0, Side::host, 'x')}, milliseconds(60000),
         milliseconds(60000), "1 delay over the cap of 60.000 s cut to it; the longest "},
        {"past 2^63 s", {at(kMin, 0, Side::dtu, T), at(kMax, 999999, Side::host, 'x')}, milliseconds(60000),
         milliseconds(60000), "1 delay over the cap of 60.000 s cut to it"},
        {"back in time", {at(kMax, 0, Side::dtu, T), at(kMin, 0, Side::host, 'x')}, milliseconds(60000), milliseconds(0),
         nullptr},
        {"1000 s, capped at 2 s", {at(1000, 0, Side::dtu, T), at(2000, 0, Side::host, 'x')}, milliseconds(2000),
         milliseconds(2000), "1 delay over the cap of 2.000 s cut to it; the longest 1000.000 s, before record 2"},
        {"1000 s untied", {at(0, 0, Side::host, 'w'), at(1000, 0, Side::host, 'x'), at(1001, 0, Side::dtu, T)},
         milliseconds(500), milliseconds(500), "1 delay over the cap of 0.500 s cut to it"},
    };
    for (const auto& c : cases) {
        log.clear();
        Replay r(c.records, [this](const std::string& s) { log.push_back(s); }, c.cap);
        r.opened(t0);
        r.frame(T, t0);
        const Bytes before = due(r, t0 + c.waited - milliseconds(1));
        EXPECT_EQ(before.size() + due(r, t0 + c.waited).size(), c.records.size() - 1) << c.what;
        EXPECT_TRUE(r.played_out()) << c.what;
        EXPECT_EQ(before.empty() || before.back() != 'x', true) << c.what << ": sent before its capped time";
        if (c.said != nullptr) {
            EXPECT_TRUE(logged(c.said)) << c.what << ": " << (log.empty() ? "" : log.front());
        } else {
            EXPECT_FALSE(logged("over the cap")) << c.what;
        }
    }
}

}  // namespace
