// SPDX-License-Identifier: MIT
// The tap's rule for probes left unanswered, on a clock of its own: which
// frames start and settle the wait for an answer, when a probe falls due,
// and the bound on how many it times.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures.hpp"
#include "spy/probe_watch.hpp"
#include "zeldtu.h"

namespace {

using zeldtu::tools::kToApp;
using zeldtu::tools::kToDtu;
using zeldtu::tools::ProbeWatch;
using zeldtu::tools::Way;
using zt::Bytes;
using Clock = ProbeWatch::Clock;
using std::chrono::milliseconds;

// One frame as the tap sees it. The way is kept by address, so seen() is handed the kToDtu or
// kToApp object itself; at_ms counts from the test's t0.
struct Seen {
    const Way* way;
    uint8_t cmd;
    Bytes payload;
    int at_ms;
};

TEST(TapProbes, FallDueUnlessTheDtuAnswers) {
    const Seen probe{&kToDtu, DTU_CMD_PROBE, {}, 0};
    const Seen answer{&kToApp, DTU_CMD_PROBE, {0x01}, 500};
    struct Case {
        const char* name;
        std::vector<Seen> seen;
        int due_ms;  // -1: none awaited
        // What take_due() must return at due_ms; not looked at when due_ms is -1.
        size_t unanswered;
    };
    std::vector<Case> cases = {
        {"a probe is due its answer a second later", {probe}, 1000, 1},
        {"an answer settles every probe before it", {probe, {&kToDtu, DTU_CMD_PROBE, {}, 300}, answer}, -1, 0},
        {"a probe after an answer waits for its own", {{&kToApp, DTU_CMD_DATA, {0x51}, 0}, {&kToDtu, DTU_CMD_PROBE, {}, 100}}, 1100, 1},
        {"the DTU's probe is not timed", {{&kToApp, DTU_CMD_PROBE, {}, 0}}, -1, 0},
        {"the application's bytes are no answer", {probe, {&kToDtu, DTU_CMD_DATA, {0x01}, 100}}, 1000, 1},
        {"a DTU's frame that is no answer settles nothing", {probe, {&kToApp, DTU_CMD_DATA, {0x00}, 100}}, 1000, 1},
        {"beyond a start-up's probes none are timed", std::vector<Seen>(100, probe), 1000, 64},
    };
    // Read once and used as the base of every time below, so a second's wait is tested without
    // sleeping.
    const auto t0 = Clock::now();
    for (const Case& c : cases) {
        // A new watch for each case, so that no probe still awaited carries over into the next.
        ProbeWatch w;
        for (const Seen& s : c.seen) w.seen(*s.way, s.cmd, s.payload, t0 + milliseconds(s.at_ms));
        if (c.due_ms < 0) {
            EXPECT_EQ(w.next_due(), Clock::time_point::max()) << c.name;
            continue;
        }
        const auto due = t0 + milliseconds(c.due_ms);
        EXPECT_EQ(w.next_due(), due) << c.name;
        // One clock tick early must yield nothing and leave the probes in place, since the next
        // call, at the due time itself, has to count them all.
        EXPECT_EQ(w.take_due(due - Clock::duration(1)), 0u) << c.name << ": before its time";
        EXPECT_EQ(w.take_due(due), c.unanswered) << c.name;
        // Taking clears the wait: with 100 probes, 64 are reported and the other 36 leave nothing
        // due later.
        EXPECT_EQ(w.next_due(), Clock::time_point::max()) << c.name << ": taken";
    }
}

}  // namespace
