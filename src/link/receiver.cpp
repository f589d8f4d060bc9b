// The frame receiver.  serial_read() takes what the port offers in one read,
// runs it byte by byte through the header recogniser and hands out data-frame
// payloads.  Bytes read but not yet consumed stay pending for later calls, so
// nothing read is lost whatever the caller's buffer size or the chunking.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "link/frame.hpp"
#include "link/link.hpp"
#include "sys.hpp"

extern "C" {
int proto_state = PROTO_SYNC;
int head_num = 0;
int len_num = 0;
int data_len = 0;
int mode = 0;
int readError = 0;
}

namespace zeldtu {
namespace {

// From this many empty data frames in a row on, each one asks the DTU to restart.
constexpr int kEmptyFramesBeforeRestart = 10;
constexpr int kRestartPauseMs = 10;

struct Pending {
    uint8_t bytes[DTU_READ_CHUNK];
    int start = 0;
    int end = 0;
    int fd = -1;

    bool empty() const { return start == end; }
    int size() const { return end - start; }
};

Pending pending;
uint8_t len_lo = 0;       // length bytes of the header being received; kept
uint8_t len_hi = 0;       // across calls because a header may be split
int payload_taken = 0;    // payload bytes of the current frame consumed so far
timespec last_arrival{};  // when the port last gave us bytes

// The bytes of the header being received, from its first sync byte on.  When
// the header turns out wrong, the bytes after that first one are looked at
// again: a header cut short by a restarting DTU has the next one among them.
struct Candidate {
    std::array<uint8_t, kHeaderSize> bytes{};
    int n = 0;
};
Candidate candidate;

void remember(uint8_t b) {
    if (candidate.n < kHeaderSize) candidate.bytes[static_cast<size_t>(candidate.n++)] = b;
}

// ---- recogniser: one byte in, the next state out -------------------------

enum class Fed { more, header_done };

void back_to_sync() {
    proto_state = PROTO_SYNC;
    head_num = 0;
    len_num = 0;
}

Fed on_sync(uint8_t b) {
    if (b == kSync[0]) {
        head_num = 1;
        candidate.n = 0;
        remember(b);
    } else if (b == kSync[1] && head_num == 1) {
        head_num = 2;
        remember(b);
    } else if (b == kSync[2] && head_num == 2) {
        proto_state = PROTO_CMD;
        remember(b);
    } else {
        head_num = 0;
    }
    return Fed::more;
}

Fed feed(uint8_t b);

// Replays the rejected header's bytes after its first sync byte, the
// offending byte included.  At most seven bytes: no header completes here.
Fed reject_header() {
    const Candidate replay = candidate;
    back_to_sync();
    candidate.n = 0;
    for (int i = 1; i < replay.n; ++i) feed(replay.bytes[static_cast<size_t>(i)]);
    return Fed::more;
}

Fed on_cmd(uint8_t b) {
    remember(b);
    if (!command_accepted(b)) return reject_header();
    mode = b;
    proto_state = PROTO_SKIP;
    return Fed::more;
}

Fed on_skip(uint8_t b) {
    remember(b);
    proto_state = PROTO_LEN;
    return Fed::more;
}

Fed on_len(uint8_t b) {
    remember(b);
    if (len_num == 0) {
        len_lo = b;
        len_num = 1;
    } else if (len_num == 1) {
        len_hi = b;
        data_len = len_hi * 256 + len_lo;
        proto_state = PROTO_SUM;
    }
    return Fed::more;
}

Fed on_sum(uint8_t b) {
    remember(b);
    if (b != header_sum(len_lo, len_hi)) return reject_header();
    proto_state = PROTO_PAYLOAD;
    head_num = 0;
    len_num = 0;
    payload_taken = 0;
    return Fed::header_done;
}

Fed feed(uint8_t b) {
    switch (proto_state) {
        case PROTO_SYNC: return on_sync(b);
        case PROTO_CMD: return on_cmd(b);
        case PROTO_SKIP: return on_skip(b);
        case PROTO_LEN: return on_len(b);
        case PROTO_SUM: return on_sum(b);
        default: back_to_sync(); return Fed::more;  // state written from outside
    }
}

// ---- frame bookkeeping ---------------------------------------------------

void end_frame() {
    back_to_sync();
    candidate.n = 0;
    data_len = 0;
    payload_taken = 0;
}

bool mid_frame() { return proto_state != PROTO_SYNC || head_num != 0; }

// Nothing waiting on the port: a half-received frame is given up only once
// the line has been quiet long enough that the rest is not coming.
void on_nothing_waiting() {
    if (mid_frame() && sys::ms_until(sys::now(), sys::add_ms(last_arrival, DTU_QUIET_MS)) > 0) return;
    end_frame();
}

bool fill_pending(int fd) {
    const ssize_t n = sys::retry_eintr([&] { return read(fd, pending.bytes, sizeof pending.bytes); });
    if (n < 1) {
        on_nothing_waiting();
        return false;
    }
    pending.start = 0;
    pending.end = static_cast<int>(n);
    last_arrival = sys::now();
    return true;
}

bool scan_header() {
    while (!pending.empty()) {
        if (feed(pending.bytes[pending.start++]) == Fed::header_done) return true;
    }
    return false;
}

// A run of empty data frames means the DTU has lost its way: ask it to restart.
void count_data_frame(int fd) {
    if (mode != DTU_CMD_DATA) return;
    if (data_len != 0) {
        readError = 0;
        return;
    }
    if (++readError >= kEmptyFramesBeforeRestart) {
        serial_write(fd, kRestartFrame.data(), static_cast<int>(kRestartFrame.size()));
        sys::sleep_until(sys::add_ms(sys::now(), kRestartPauseMs));
    }
}

// Consumes the next piece of the current frame's payload into out.  Data
// frames deliver at most size bytes and report them; other frames are
// consumed as far as they are pending, copied as far as they fit, and
// reported as 0.
int take_payload(uint8_t* out, int size) {
    const bool data = mode == DTU_CMD_DATA;
    int take = std::min(std::max(data_len - payload_taken, 0), pending.size());
    if (data) take = std::min(take, size);
    memcpy(out, pending.bytes + pending.start, static_cast<size_t>(std::min(take, size)));
    pending.start += take;
    payload_taken += take;
    if (payload_taken >= data_len) end_frame();
    return data ? take : 0;
}

}  // namespace

// Bytes and half-received frames from one port are no part of another's
// stream; the counters (mode, readError) carry over.
static void switch_port(int fd) {
    end_frame();
    pending.start = pending.end = 0;
    pending.fd = fd;
}

void reset_receiver() {
    switch_port(-1);
    len_lo = len_hi = 0;
    mode = 0;
    readError = 0;
}

}  // namespace zeldtu

extern "C" int serial_read(int fd, void* buf, int size) {
    using namespace zeldtu;
    if (fd == -1 || buf == nullptr || size < 1) return -1;
    if (fd != pending.fd) switch_port(fd);
    if (pending.empty() && !fill_pending(fd)) return 0;
    if (proto_state != PROTO_PAYLOAD) {
        if (!scan_header()) return 0;
        count_data_frame(fd);
    }
    return take_payload(static_cast<uint8_t*>(buf), size);
}

extern "C" int zeldtu_rceive_data(int fd, void* buf, int size) { return serial_read(fd, buf, size); }
