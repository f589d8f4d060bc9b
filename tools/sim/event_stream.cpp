// SPDX-License-Identifier: MIT
#include "event_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/describe.hpp"
#include "common/recogniser.hpp"
#include "link/frame.hpp"

namespace zeldtu::tools {

namespace {

// What a record's bytes hold, told as the DTU's own frames and faults are.
struct RecordReading final : TapHandler {
    explicit RecordReading(DtuEvents& to) : to(to) {}
    void frame(FrameBytes f) override { to.sent(f.cmd(), f.payload()); }
    void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override {
        to.sent_fault(name, detail, bytes);
    }
    DtuEvents& to;
};

}  // namespace

EventStream::EventStream(int fd) : fd_(fd) {
    // Non-blocking, so that a reader that stops reading is seen (write_all).
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { write_lines(); });
}

EventStream::~EventStream() { finish(); }

JsonLine EventStream::event(const char* name) const {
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
void EventStream::unplugged(const std::string& device, double seconds, size_t dropped) {
    JsonLine line = event("unplug");
    line.field("device", device);
    if (seconds >= 0) {
        line.field("seconds", seconds, 3);
    } else {
        line.null_field("seconds");
    }
    push(line.field("dropped", static_cast<long>(dropped)));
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
    if (payload.size() != kConfigPayload) return;  // the frame event says what came
    const ConfigFields c = parse_config_payload(payload.first<kConfigPayload>());
    const LineSettings l = parse_line_byte(c.line_byte);
    JsonLine line = event("config");
    line.field("baud", c.baud).field("data_bits", l.data_bits).field("parity", parity_name(l.parity));
    push(line.field("stop_bits", l.stop_bits).field("flag", l.line_flag).field("word1", c.word1).field("word2", c.word2));
}

void EventStream::received(const Frame& f) {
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

void EventStream::push(const JsonLine& line) {
    std::lock_guard<std::mutex> g(m_);
    if (finishing_) return;
    lines_.push_back(line.str() + "\n");
    cv_.notify_one();
}

void EventStream::finish() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (finished_) return;
        lines_.push_back(event("stop").str() + "\n");
        finishing_ = finished_ = true;
        cv_.notify_one();
    }
    thread_.join();
    close(fd_);
}

void EventStream::write_lines() {
    bool writing = true;
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
        cv_.wait(g, [&] { return !lines_.empty() || finishing_; });
        if (lines_.empty()) return;
        std::string batch;
        while (!lines_.empty()) {
            batch += lines_.front();
            lines_.pop_front();
        }
        g.unlock();
        if (writing && !write_all(batch)) {
            fprintf(stderr, "zeldtu-sim: --events: %s; no more events are written\n", strerror(errno));
            writing = false;
        }
        g.lock();
    }
}

// A descriptor that is non-blocking (a pipe shared with a reader that set it
// so) is waited on; short writes are continued.  A reader that takes nothing
// for kStuckMs is taken for gone: the simulator must still stop when told.
bool EventStream::write_all(const std::string& s) {
    constexpr int kStuckMs = 10000;
    for (size_t done = 0; done < s.size();) {
        const ssize_t w = write(fd_, s.data() + done, s.size() - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            const int r = poll(&p, 1, kStuckMs);
            if (r == 0) {
                errno = ETIMEDOUT;
                return false;
            }
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace zeldtu::tools
