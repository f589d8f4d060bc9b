// SPDX-License-Identifier: MIT
#include "timeline.hpp"


#include "common/describe.hpp"
#include "link/frame.hpp"
#include "link/pace.hpp"
#include "port/startup.hpp"

namespace zeldtu::tools {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The wire time of n bytes: the writer's pace.
std::chrono::nanoseconds wire_time(size_t n) { return std::chrono::nanoseconds(zeldtu::wire_ns(static_cast<long long>(n))); }
// How late the tap may read bytes that the application wrote: bytes read
// together may have been written this much earlier.  A tap kept from running
// for longer than this takes a paced writer for a fast one.
constexpr auto kReadLatency = milliseconds(20);
// How long the start-up waits for a probe's answer.
constexpr auto kAnswerWait = std::chrono::seconds(zeldtu::startup::kAnswerWaitSeconds);

constexpr size_t kMostProbesTimed = 64;

// The start-up reads one byte of the answer.
bool is_answer(std::span<const uint8_t> p) { return !p.empty() && zeldtu::startup::is_answer(p[0]); }

}  // namespace

long WirePace::read(size_t n, Clock::time_point now) {
    Clock::time_point from = std::max(busy_until_, now - kReadLatency);
    from = std::max(from, last_read_);
    last_read_ = now;
    busy_until_ = from + wire_time(n);
    const auto ahead = busy_until_ - now;
    if (ahead <= Clock::duration::zero()) too_fast_ = false;
    if (ahead <= microseconds(zeldtu::kMostAheadUs) || too_fast_) return 0;
    too_fast_ = true;
    return static_cast<long>(ahead / wire_time(1));
}

void Timeline::Events::frame(FrameBytes f) {
    t.on_frame(d, f.cmd(), f.payload());
    t.record(d, Kind::frame, f.bytes);
}

// A header rejected is told before the stray bytes it is in: its verdict
// waits for them.
void Timeline::Events::fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) {
    t.on_fault(d, name, detail, bytes);
    t.count_link(d, name, bytes);
    const std::string_view n(name);
    if (n == fault::kBadSum) d.held.bad_sum = true;
    if (n == fault::kRejected) d.held.rejected = true;
    if (!bytes.empty()) t.record(d, n == fault::kCutShort ? Kind::cut_short : Kind::stray, bytes);
}

void Timeline::log(const Direction& d, const std::string& what) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    out_.pushf("%10.3f %s %s", ms, d.way.label, what.c_str());
}

void Timeline::on_fault(const Direction& d, const char* name, const std::string& detail, std::span<const uint8_t> bytes) {
    ++faults_[name];
    log(d, std::string("FAULT ") + name + ": " + detail);
    if (events_ != nullptr) events_->fault(d.way.label, name, detail, bytes);
}

// Each frame, and each fault's bytes, is a record: the records of a
// direction join to the bytes relayed that way.
void Timeline::record(Direction& d, Kind kind, std::span<const uint8_t> bytes) {
    Verdict v = d.held;
    v.kind = kind;
    d.held = {};
    if (capture_ != nullptr) capture_->add(d.way.to.side, v, bytes, d.passed_at);
}

// The pace is judged by when the tap reads the application's bytes, which
// is as near to when they were written as the tap sees.
void Timeline::read(const Way& way, std::span<const uint8_t> bytes, Clock::time_point now) {
    Direction& d = of(way);
    if (raw_) log(d, "raw " + hex_bytes(bytes));
    if (way.host_writes()) {
        if (const long ahead = pace_.read(bytes.size(), now)) on_fault(d, fault::kTooFast, std::to_string(ahead) + " bytes ahead of the wire");
    }
}

void Timeline::passed_on(const Way& way, std::span<const uint8_t> bytes, const timeval& wall) {
    Direction& d = of(way);
    d.passed_at = wall;
    d.bytes += static_cast<long>(bytes.size());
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
    if (events_ != nullptr) events_->started(device, terminal, link.empty() ? std::nullopt : std::optional<std::string_view>(link));
}

void Timeline::hung_up(const std::string& device, bool waited_for, size_t unread, size_t unrelayed) {
    ++link_.hangups;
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
    return d.parser.mid_frame() || d.empty_run > 0;
}

void Timeline::quiet(const Way& way) {
    Direction& d = of(way);
    Events events(*this, d);
    d.parser.quiet(events);
    end_empty_run(d);
}

void Timeline::end_empty_run(Direction& d) {
    if (d.empty_run >= 2) on_fault(d, fault::kEmptyRun, "a run of " + std::to_string(d.empty_run));
    d.empty_run = 0;
}

// The application's frames as its writer counts them, the DTU's as its
// receiver does.
void Timeline::count_link(const Direction& d, const char* fault, std::span<const uint8_t> bytes) {
    const std::string_view n(fault);
    if (d.way.host_writes()) {
        if (n == fault::kCutShort) ++link_.frames_short;
    } else if (n == fault::kStray) {
        link_.bytes_skipped += bytes.size();
    } else if (n == fault::kBadSum) {
        ++link_.headers_bad_check;
    } else if (n == fault::kRejected) {
        ++link_.headers_bad_command;
    }
}

void Timeline::on_frame(Direction& d, uint8_t cmd, std::span<const uint8_t> payload) {
    ++d.frames[cmd];
    if (d.way.host_writes()) {
        ++link_.frames_sent;
        link_.bytes_sent += payload.size() + zeldtu::kHeaderSize;
    } else if (cmd == DTU_CMD_DATA && payload.empty()) {
        ++link_.empty_data_frames;
    } else if (cmd == DTU_CMD_DATA) {
        ++link_.data_frames_received;
        link_.payload_bytes_received += payload.size();
    }
    const bool empty_data = cmd == DTU_CMD_DATA && payload.empty();
    if (!empty_data) end_empty_run(d);
    log(d, describe(cmd, payload));
    if (events_ != nullptr) events_->frame(d.way.label, cmd, payload);
    if (empty_data) ++d.empty_run;
    // A line that carries more probes than a start-up sends in its answer
    // time is not a start-up: the probes beyond are not timed, so that the
    // tap's memory stays bounded whatever the line carries.
    if (d.way.host_writes() && cmd == DTU_CMD_PROBE && probes_.size() < kMostProbesTimed) {
        probes_.push_back(Clock::now() + kAnswerWait);
    }
    if (!d.way.host_writes() && is_answer(payload)) probes_.clear();
}

Timeline::Clock::time_point Timeline::next_timer() const {
    return std::min(next_count_, probes_.empty() ? Clock::time_point::max() : probes_.front());
}

void Timeline::check_timers(Clock::time_point now) {
    while (!probes_.empty() && probes_.front() <= now) {
        probes_.pop_front();
        on_fault(to_app_, fault::kUnanswered, "no answer within a second");
    }
    if (now >= next_count_) {
        if (const std::string more = counters_.changed(); !more.empty()) on_fault(to_app_, SerialCounters::kFault, more);
        next_count_ = now + SerialCounters::kEvery;
    }
}

void Timeline::watch_counters(int dtu) {
    next_count_ = counters_.start(dtu) ? Clock::now() + SerialCounters::kEvery : Clock::time_point::max();
}

void Timeline::broken_off(size_t left_to_dtu, size_t left_to_app) {
    for (auto [d, left] : {std::pair{&to_dtu_, left_to_dtu}, std::pair{&to_app_, left_to_app}}) {
        quiet(d->way);
        if (left == 0) continue;
        d->left += static_cast<long>(left);
        log(*d, std::to_string(left) + " bytes read were never passed on: they are not on the timeline nor in the capture");
    }
    if (next_count_ != Clock::time_point::max()) check_timers(next_count_);
    next_count_ = Clock::time_point::max();
}

void Timeline::finish(size_t left_to_dtu, size_t left_to_app) {
    broken_off(left_to_dtu, left_to_app);
    summary();
}

// "136 frames (data 136, probe 1)".
std::string Timeline::frames_line(const Direction& d) const {
    long total = 0;
    std::string by;
    for (size_t cmd = 0; cmd < d.frames.size(); ++cmd) {
        if (d.frames[cmd] == 0) continue;
        total += d.frames[cmd];
        by += std::string(by.empty() ? "" : ", ") + command_name(static_cast<uint8_t>(cmd)) + " " + std::to_string(d.frames[cmd]);
    }
    return std::to_string(total) + " frames" + (by.empty() ? "" : " (" + by + ")");
}

// The counts by zeldtu_counters' names, but for what only the application
// knows (a frame split by its stall, the restarts its receiver sent of all
// it sent) and the kernel's where the device keeps none.
LinkCounts Timeline::link_counts() const {
    LinkCounters c = link_;
    SerialCounters::Counts k;
    const bool serial = counters_.since_start(k);
    if (serial) {
        c.serial_overrun = static_cast<uint64_t>(k.overrun);
        c.serial_framing = static_cast<uint64_t>(k.frame);
        c.serial_parity = static_cast<uint64_t>(k.parity);
        c.serial_buffer_overrun = static_cast<uint64_t>(k.buf_overrun);
        c.serial_breaks = static_cast<uint64_t>(k.brk);
    }
    LinkCounts counts;
    for (const auto& [name, field] : kLinkCounters) {
        const std::string_view n(name);
        if (n == "frames_split" || n == "longest_stall_ms" || n == "restarts_sent") continue;
        if (!serial && n.starts_with("serial_")) continue;
        counts.emplace_back(name, c.*field);
    }
    return counts;
}

std::string Timeline::link_line() const {
    std::string s;
    for (const auto& [name, n] : link_counts()) s += (s.empty() ? "" : ", ") + name + " " + std::to_string(n);
    return s;
}

void Timeline::summary() {
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    out_.pushf("summary after %.1f s", s);
    for (const Direction* d : {&to_dtu_, &to_app_}) {
        out_.pushf("  %s: %s, %ld bytes", d->way.label, frames_line(*d).c_str(), d->bytes);
        if (d->left > 0) out_.pushf("  %s: %ld bytes read and never passed on", d->way.label, d->left);
    }
    std::string f;
    for (const auto& [name, n] : faults_) f += (f.empty() ? "" : ", ") + name + " " + std::to_string(n);
    out_.pushf("  faults: %s", f.empty() ? "none" : f.c_str());
    out_.pushf("  serial counters: %s", counters_.summary().c_str());
    out_.pushf("  as the library counts: %s", link_line().c_str());
    if (const uint64_t dropped = out_.dropped()) {
        out_.pushf("  timeline: %llu lines dropped, its reader fell behind", static_cast<unsigned long long>(dropped));
    }
    if (events_ == nullptr) return;
    TapEvents::Summary sum;
    for (const Direction* d : {&to_dtu_, &to_app_}) {
        long frames = 0;
        for (const long n : d->frames) frames += n;
        sum.frames[d->way.label] = frames;
        sum.bytes[d->way.label] = d->bytes;
        sum.never_passed_on[d->way.label] = d->left;
    }
    sum.faults = faults_;
    sum.link = link_counts();
    sum.timeline_dropped = out_.dropped();
    events_->finish(sum);
}

std::string Timeline::dropped_line(Clock::time_point start, uint64_t n) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    char t[32];
    snprintf(t, sizeof t, "%10.3f", ms);
    return std::string(t) + " the timeline's reader fell behind: " + std::to_string(n) + " lines dropped here";
}


}  // namespace zeldtu::tools
