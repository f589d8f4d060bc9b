// SPDX-License-Identifier: MIT
#include "timeline.hpp"

#include <algorithm>
#include <cstdio>

#include "common/describe.hpp"
#include "tap_summary.hpp"
#include "zeldtu.h"

namespace zeldtu::tools {

// Follows both directions of the relayed line and reports what it sees to the timeline, the tally,
// the events and the capture. The relay's bytes enter by passed_on, which feeds that direction's
// parser; the parser calls back into Events, and from there on_frame, on_fault and record spread
// the result. Silence comes in by quiet and time by check_timers, which raise faults that no byte
// shows. Each Direction keeps its own run of empty frames, held verdict and time of passing. When
// the line ends, broken_off must flush the parsers before the summary is written, as finish does.
void Timeline::Events::frame(FrameBytes f) {
    t.on_frame(d, f.cmd(), f.payload());
    t.record(d, Kind::frame, f.bytes);
}

// A header rejected is told before the stray bytes it is in: its verdict
// waits for them.
void Timeline::Events::fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) {
    t.on_fault(d, name, detail, bytes);
    t.tally_.recognised(d.way, name, bytes);
    const std::string_view n(name);
    // Both flags are set before record is called, since record uses up d.held. A fault with bytes
    // marks its own record; one without bytes leaves its flag for the direction's next record.
    if (n == fault::kBadSum) d.held.bad_sum = true;
    if (n == fault::kRejected) d.held.rejected = true;
    if (!bytes.empty()) t.record(d, n == fault::kCutShort ? Kind::cut_short : Kind::stray, bytes);
}

void Timeline::log(const Direction& d, const std::string& what) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    out_.pushf("%10.3f %s %s", ms, d.way.label, what.c_str());
}

// Shared by the parser's faults and those raised by the timeline's own rules. It makes no capture
// record: only Events::fault does that, so a fault raised here without bytes adds nothing to the
// capture.
void Timeline::on_fault(const Direction& d, const char* name, const std::string& detail, std::span<const uint8_t> bytes) {
    tally_.fault(name);
    log(d, std::string("FAULT ") + name + ": " + detail);
    if (events_ != nullptr) events_->fault(d.way.label, name, detail, bytes);
}

// Each frame, and each fault's bytes, is a record: the records of a
// direction join to the bytes relayed that way.
void Timeline::record(Direction& d, Kind kind, std::span<const uint8_t> bytes) {
    Verdict v = d.held;
    v.kind = kind;
    // Cleared even with no capture, so that held flags mark one record and not the ones after it.
    d.held = {};
    if (capture_ != nullptr) capture_->add(d.way.to.side, v, bytes, d.passed_at);
}

// The pace is judged by when the tap reads the application's bytes, which
// is as near to when they were written as the tap sees.
void Timeline::read(const Way& way, std::span<const uint8_t> bytes, Clock::time_point now) {
    Direction& d = of(way);
    if (raw_) log(d, "raw " + hex_bytes(bytes));
    if (way.host_writes()) {
        // A nonzero result comes once per spell of writing too fast: WirePace stays silent until
        // the backlog has drained.
        if (const long ahead = pace_.read(bytes.size(), now)) on_fault(d, fault::kTooFast, std::to_string(ahead) + " bytes ahead of the wire");
    }
}

void Timeline::passed_on(const Way& way, std::span<const uint8_t> bytes, const timeval& wall) {
    Direction& d = of(way);
    // Set before the parser is fed, because the records made during feed take this time. A frame
    // that arrives in several pieces gets the time of the piece that completed it.
    d.passed_at = wall;
    tally_.passed_on(way, bytes.size());
    Events events(*this, d);
    d.parser.feed(bytes, events);
}

void Timeline::said(const Way& way, const std::string& what) {
    log(of(way), what);
    if (events_ != nullptr) events_->note(way.label, what);
}

void Timeline::late(std::chrono::milliseconds by) {
    if (events_ != nullptr) events_->late(by);
    line("the tap woke " + std::to_string(by.count()) + " ms late: the machine kept it from running (faults judged by time around here may be the machine's)");
}

void Timeline::note(const std::string& what) {
    line(what);
    if (events_ != nullptr) events_->note(nullptr, what);
}

// A line of the tap's own on the timeline alone.
void Timeline::line(const std::string& what) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    out_.pushf("%10.3f %s", ms, what.c_str());
}

void Timeline::started(const std::string& device, const std::string& terminal, const std::string& link) {
    // An empty link is told as no link at all, not as an empty name.
    if (events_ != nullptr) events_->started(device, terminal, link.empty() ? std::nullopt : std::optional<std::string_view>(link));
}

void Timeline::hung_up(const std::string& device, bool waited_for, size_t unread, size_t unrelayed) {
    // Counted whether or not there are events; the two byte figures are for opposite directions
    // and get a line only when above zero.
    tally_.hung_up();
    if (events_ != nullptr) events_->unplugged(device, unread, unrelayed);
    line("the DTU's device is gone: the application's terminal hung up" + (waited_for ? "; waiting for " + device : ""));
    if (unread > 0) line(std::to_string(unread) + " bytes passed on were still unread in the application's terminal when it hung up");
    if (unrelayed > 0) {
        line(std::to_string(unrelayed) + " bytes the application wrote were still in its terminal when it hung up: they never reached the DTU");
    }
}

void Timeline::back(const std::string& device, const std::string& terminal) {
    if (events_ != nullptr) events_->replugged(device, terminal);
    line(device + " is back: the application's terminal is now " + terminal);
}

bool Timeline::awaits_quiet(const Way& way) const {
    const Direction& d = of(way);
    // One empty frame is enough to ask for a quiet call, though it is no fault: without that call
    // its count would carry over and join a later empty frame into a false run.
    return d.parser.mid_frame() || d.empty_run > 0;
}

void Timeline::quiet(const Way& way) {
    Direction& d = of(way);
    Events events(*this, d);
    d.parser.quiet(events);
    end_empty_run(d);
}

void Timeline::end_empty_run(Direction& d) {
    // Three empty data frames and then another frame give one fault, "a run of 3"; a single one
    // gives none. The frames were recorded as they came, so no bytes are passed.
    if (d.empty_run >= 2) on_fault(d, fault::kEmptyRun, "a run of " + std::to_string(d.empty_run));
    d.empty_run = 0;
}

void Timeline::on_frame(Direction& d, uint8_t cmd, std::span<const uint8_t> payload) {
    tally_.frame(d.way, cmd, payload);
    const bool empty_data = cmd == DTU_CMD_DATA && payload.empty();
    // Done before this frame is logged, so that the run's fault stands ahead of the frame that
    // ended it.
    if (!empty_data) end_empty_run(d);
    log(d, describe(cmd, payload));
    if (events_ != nullptr) events_->frame(d.way.label, cmd, payload);
    if (empty_data) ++d.empty_run;
    probes_.seen(d.way, cmd, payload, Clock::now());
}

Timeline::Clock::time_point Timeline::next_timer() const {
    // next_count_ is time_point::max() while no counters are watched, which leaves the probes
    // alone to decide.
    return std::min(next_count_, probes_.next_due());
}

void Timeline::check_timers(Clock::time_point now) {
    // One fault for each probe that fell due, told under the way to the application.
    for (size_t n = probes_.take_due(now); n > 0; --n) on_fault(to_app_, fault::kUnanswered, "no answer within a second");
    if (now >= next_count_) {
        if (const std::string more = counters_.changed(); !more.empty()) on_fault(to_app_, SerialCounters::kFault, more);
        // Counted from now, not from the time missed: a look due at 5.0 s but made at 7.3 s puts
        // the next one kEvery after 7.3 s, with no burst to catch up.
        next_count_ = now + SerialCounters::kEvery;
    }
}

void Timeline::watch_counters(int dtu) {
    next_count_ = counters_.start(dtu) ? Clock::now() + SerialCounters::kEvery : Clock::time_point::max();
}

void Timeline::broken_off(size_t left_to_dtu, size_t left_to_app) {
    // Pointers, so that the loop works on the members themselves and not on copies of their
    // parsers and counts.
    for (auto [d, left] : {std::pair{&to_dtu_, left_to_dtu}, std::pair{&to_app_, left_to_app}}) {
        // Comes before the check of left, since a parser can hold part of a frame even when the
        // relay has no bytes over.
        quiet(d->way);
        if (left == 0) continue;
        tally_.never_passed_on(d->way, left);
        log(*d, std::to_string(left) + " bytes read were never passed on: they are not on the timeline nor in the capture");
    }
    // Passing the due time as now forces a last look at the counters: if the line breaks at 9.4 s
    // with the next look due at 10.0 s, errors since the last look are still told.
    if (next_count_ != Clock::time_point::max()) check_timers(next_count_);
    // Stops further looks until watch_counters is called again, so a second broken_off, as from
    // finish, does not repeat this one.
    next_count_ = Clock::time_point::max();
}

void Timeline::finish(size_t left_to_dtu, size_t left_to_app) {
    // First, because the faults and left bytes it finds must be in the tally that summary reads.
    broken_off(left_to_dtu, left_to_app);
    summary();
}

void Timeline::summary() {
    write_summary(out_, Clock::now() - start_, tally_, counters_);
    if (events_ != nullptr) events_->finish(summary_figures(tally_, counters_, out_.dropped()));
}

std::string Timeline::dropped_line(Clock::time_point start, uint64_t n) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    char t[32];
    // Same width as in log and line, so the columns match: 1234.5 ms is padded with two spaces to
    // "  1234.500".
    snprintf(t, sizeof t, "%10.3f", ms);
    return std::string(t) + " the timeline's reader fell behind: " + std::to_string(n) + " lines dropped here";
}

}  // namespace zeldtu::tools
