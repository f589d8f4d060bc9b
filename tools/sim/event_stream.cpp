// SPDX-License-Identifier: MIT
#include "event_stream.hpp"

#include <fcntl.h>

#include <cstdio>

#include "common/describe.hpp"
#include "common/recogniser.hpp"
#include "link/frame.hpp"

namespace zeldtu::tools {

namespace {

// What a record's bytes hold, told as the DTU's own frames and faults are.
struct RecordReading final : TapHandler {
    explicit RecordReading(DtuEvents& to) : to(to) {}
    // Goes through sent(), so a probe inside a record is also followed by an "answered" event.
    void frame(FrameBytes f) override { to.sent(f.cmd(), f.payload()); }
    void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override {
        to.sent_fault(name, detail, bytes);
    }
    DtuEvents& to;
};

}  // namespace

namespace {
// The descriptor, made non-blocking: a write never waits on a reader that
// stops reading (the outlet waits for room itself).
int nonblocking(int fd) {
    // The present flags are read first and kept, as F_SETFL replaces the whole set.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}
}  // namespace

// The callback builds its event with t0_, so t0_ must stay declared ahead of out_: members are
// initialised in that order, and destroyed in the reverse.
EventStream::EventStream(int fd)
    : out_(nonblocking(fd), true, [this](uint64_t n) { return event("dropped").field("events", static_cast<long>(n)).str(); }) {}

EventStream::~EventStream() { finish(); }

JsonLine EventStream::event(const char* name) const {
    // Seconds since this object was made, on the steady clock, so setting the system's time does
    // not make them jump.
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    JsonLine line;
    line.field("event", name).field("t", t, 3);
    return line;
}

void EventStream::started(std::string_view device, std::optional<std::string_view> link) {
    push(event("start").field("device", device).optional_field("link", link));
}

void EventStream::silent(double seconds) { push(event("silent").field("seconds", seconds, 3)); }

// seconds: null when the line stays away until it is plugged in again.
void EventStream::unplugged(const std::string& device, double seconds, size_t dropped, size_t unread) {
    JsonLine line = event("unplug");
    line.field("device", device);
    if (seconds >= 0) {
        line.field("seconds", seconds, 3);
    } else {
        line.null_field("seconds");
    }
    push(line.field("dropped", static_cast<long>(dropped)).field("unread", static_cast<long>(unread)));
}

void EventStream::replugged(const std::string& device) { push(event("replug").field("device", device)); }

void EventStream::error(std::string_view text, std::optional<std::string_view> command, std::string_view reason) {
    push(event("error").field("line", text).optional_field("command", command).field("reason", reason));
}

void EventStream::accepted(std::string_view text, std::string_view command) {
    push(event("accepted").field("line", text).field("command", command));
}

void EventStream::frame(const char* dir, uint8_t cmd, std::span<const uint8_t> payload) {
    JsonLine line = event("frame");
    line.field("dir", dir).field("cmd", static_cast<unsigned>(cmd)).field("name", command_name(cmd));
    push(line.field("len", static_cast<long>(payload.size())).hex_field("payload", payload));
}

void EventStream::config(std::span<const uint8_t> payload) {
    // The size must match exactly before the payload is parsed: first<kConfigPayload>() has
    // undefined behaviour on a shorter span.
    if (payload.size() != kConfigPayload) return;  // the frame event says what came
    const ConfigFields c = parse_config_payload(payload.first<kConfigPayload>());
    const LineSettings l = parse_line_byte(c.line_byte);
    JsonLine line = event("config");
    line.field("baud", c.baud).field("data_bits", l.data_bits).field("parity", parity_name(l.parity));
    push(line.field("stop_bits", l.stop_bits).field("flag", l.line_flag).field("word1", c.word1).field("word2", c.word2));
}

void EventStream::received(const Frame& f) {
    // The plain frame event comes first, whatever the command; "config" and "startup" follow it as
    // further readings of the same frame.
    frame("in", f.cmd, f.payload);
    if (f.cmd == DTU_CMD_CONFIG) config(f.payload);
    if (f.cmd == DTU_CMD_RESTART) push(event("startup"));
}

void EventStream::sent(uint8_t cmd, std::span<const uint8_t> payload) {
    frame("out", cmd, payload);
    if (cmd == DTU_CMD_PROBE) push(event("answered"));
}

void EventStream::sent_record(const Record& r, const std::string&) {
    RecordReading reading(*this);
    // A new parser for each record, so nothing left over from one record runs into the next. Both
    // calls below report through reading, so what quiet() finds also becomes events.
    TapParser parser(Side::host);
    parser.feed(r.bytes, reading);
    parser.quiet(reading);
}

void EventStream::fault_event(const char* dir, const char* name, const std::string& detail, std::span<const uint8_t> bytes) {
    JsonLine line = event("fault");
    push(line.field("dir", dir).field("name", name).field("detail", detail).hex_field("bytes", bytes));
}

void EventStream::fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) {
    fault_event("in", name, detail, bytes);
}

void EventStream::sent_fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) {
    fault_event("out", name, detail, bytes);
}

// This form carries "what"; the one built in the constructor's callback carries a count in
// "events". A reader of the stream has to expect both.
void EventStream::dropped(const std::string& what) { push(event("dropped").field("what", what)); }

void EventStream::push(const JsonLine& line) {
    // After finish() events are let go without a word, so "stop" is meant to be the last line.
    if (finished_) return;
    const uint64_t n = out_.push(line.str());
    // Pushed from more than one thread: told() only grows.
    for (uint64_t was = told_; n > was && !told_.compare_exchange_weak(was, n);) {
    }
    if (!out_.failure().empty()) say_gone();
}

void EventStream::say_gone() {
    // The exchange lets exactly one caller through, however many threads find the failure at once.
    if (gone_said_.exchange(true)) return;
    fprintf(stderr, "zeldtu-sim: --events: %s; no more events are written\n", out_.failure().c_str());
}

// What is queued is written, for as long as a stop waits.
void EventStream::finish() {
    // The destructor calls finish() as well, so after an earlier call this keeps it from pushing a
    // second "stop".
    if (finished_) return;
    push(event("stop"));
    // Set after "stop" is pushed, since push() would otherwise discard it, and before the wait, so
    // that events arriving meanwhile are not added.
    finished_ = true;
    out_.finish(kFinishWithin);
    // Asked once more because the outlet may fail while writing the last lines, when no later
    // push() would notice.
    if (!out_.failure().empty()) say_gone();
}

}  // namespace zeldtu::tools
