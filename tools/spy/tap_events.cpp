// SPDX-License-Identifier: MIT
#include "tap_events.hpp"

#include <fcntl.h>

#include "common/describe.hpp"
#include "link/frame.hpp"

namespace zeldtu::tools {

namespace {
// Never a write that waits on a reader that stops reading (the outlet waits
// for room itself).
int nonblocking(int fd) {
    // The flags already set are read first and kept. O_NONBLOCK belongs to the open file
    // description, so duplicates of fd become non-blocking too.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}
}  // namespace

// The outlet's callback builds its line through event(), which reads start_, so start_ must stay
// declared ahead of out_. The callback also holds this, so the object must stay where it was
// constructed.
TapEvents::TapEvents(int fd, Clock::time_point start)
    : start_(start),
      out_(nonblocking(fd), true, [this](uint64_t n) { return event("dropped").field("events", static_cast<long>(n)).str(); }) {}

// The time is taken when the line is built, not when it is written, so waiting in the queue does
// not shift it. It counts in seconds: an event 1500 ms after start_ has t at 1.5.
JsonLine TapEvents::event(const char* name) const {
    JsonLine line;
    line.field("event", name).field("t", std::chrono::duration<double>(Clock::now() - start_).count(), 3);
    return line;
}

void TapEvents::started(std::string_view device, std::string_view terminal, std::optional<std::string_view> link) {
    push(event("start").field("device", device).field("terminal", terminal).optional_field("link", link));
}

void TapEvents::frame(const char* dir, uint8_t cmd, std::span<const uint8_t> payload) {
    JsonLine line = event("frame");
    line.field("dir", dir).field("cmd", static_cast<unsigned>(cmd)).field("name", command_name(cmd));
    push(line.field("len", static_cast<long>(payload.size())).hex_field("payload", payload));
    // The size check must come before first<kConfigPayload>(), which requires at least that many
    // bytes. A config frame of another length is still told as a frame, but gets no decoded event.
    if (cmd != DTU_CMD_CONFIG || payload.size() != kConfigPayload) return;
    const ConfigFields c = parse_config_payload(payload.first<kConfigPayload>());
    const LineSettings l = parse_line_byte(c.line_byte);
    // This second event takes its own time, so its t may be slightly later than that of the frame
    // it decodes.
    JsonLine config = event("config");
    config.field("dir", dir).field("baud", c.baud).field("data_bits", l.data_bits).field("parity", parity_name(l.parity));
    push(config.field("stop_bits", l.stop_bits).field("flag", l.line_flag).field("word1", c.word1).field("word2", c.word2));
}

void TapEvents::fault(const char* dir, const char* name, std::string_view detail, std::span<const uint8_t> bytes) {
    push(event("fault").field("dir", dir).field("name", name).field("detail", detail).hex_field("bytes", bytes));
}

void TapEvents::unplugged(std::string_view device, size_t unread, size_t unrelayed) {
    JsonLine line = event("unplug");
    line.field("device", device).field("unread", static_cast<long>(unread));
    push(line.field("unrelayed", static_cast<long>(unrelayed)));
}

void TapEvents::replugged(std::string_view device, std::string_view terminal) {
    push(event("replug").field("device", device).field("terminal", terminal));
}

void TapEvents::late(std::chrono::milliseconds by) { push(event("late").field("ms", static_cast<long>(by.count()))); }

void TapEvents::note(const char* dir, std::string_view text) {
    JsonLine line = event("note");
    if (dir != nullptr) {
        line.field("dir", dir);
    } else {
        // A note about the tap itself still carries dir, as null, so the key is present in every
        // note.
        line.null_field("dir");
    }
    push(line.field("text", text));
}

void TapEvents::finish(const Summary& s) {
    JsonLine line = event("stop");
    line.counts_field("frames", s.frames).counts_field("bytes", s.bytes).counts_field("never_passed_on", s.never_passed_on);
    line.counts_field("faults", s.faults).counts_field("link_counters", s.link);
    // This figure comes from the summary and concerns the timeline; events lost from this stream
    // are told by its own "dropped" lines.
    push(line.field("timeline_dropped", static_cast<long>(s.timeline_dropped)));
    // Must follow the push above, so that the stop event is among the lines this call gets
    // written.
    out_.finish();
}

}  // namespace zeldtu::tools
