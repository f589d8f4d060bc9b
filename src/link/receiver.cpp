// SPDX-License-Identifier: MIT
// The frame receiver.  serial_read() takes from the port only what the frame
// it is working on still needs: the rest of a header, then the rest of the
// payload (for a data frame, no more than the caller's buffer holds).  What is
// not yet delivered stays in the port, so the descriptor is readable exactly
// when there is more to receive and an application can wait on it with poll().
// Between calls the receiver holds at most the seven bytes of a header begun.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "link/counters.hpp"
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
// Payload bytes that nobody takes (frames of other commands, data frames
// during the handshake) are read through a small buffer on the stack.
constexpr int kScratch = 256;

// What the receiver keeps of its own; the exported globals hold the rest.
struct Receiver {
    int fd = -1;  // the port the held bytes came from
    // The header begun, from its first sync byte on.  When it turns out wrong,
    // the bytes after that first one are looked at again: a header cut short
    // by a restarting DTU has the next one among them.
    std::array<uint8_t, kHeaderSize> held{};
    int held_n = 0;
    uint8_t len_lo = 0;       // the length bytes of the header being received,
    uint8_t len_hi = 0;       // kept across calls since a header may be split
    int taken = 0;            // payload bytes of the current frame consumed
    timespec last_arrival{};  // when the port last gave us bytes
};
Receiver rx;

void hold(uint8_t b) {
    if (rx.held_n < kHeaderSize) rx.held[static_cast<size_t>(rx.held_n++)] = b;
}

// The bytes of a header begun that turned out to be none: skipped.
void drop_held() {
    count(&Counters::bytes_skipped, static_cast<uint64_t>(rx.held_n));
    rx.held_n = 0;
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
        drop_held();
        hold(b);
    } else if (b == kSync[1] && head_num == 1) {
        head_num = 2;
        hold(b);
    } else if (b == kSync[2] && head_num == 2) {
        proto_state = PROTO_CMD;
        hold(b);
    } else {
        head_num = 0;
        drop_held();
        count(&Counters::bytes_skipped);
    }
    return Fed::more;
}

Fed feed(uint8_t b);
int header_bytes_needed();

// Replays the rejected header's bytes after its first sync byte, the
// offending byte included.  Bytes held since proto_state was written from
// outside hold no sync byte at their start (they are fewer than the state
// takes after one): those are replayed from the first.  Only a replay from
// the first of eight bytes can complete a header, with its last byte.
Fed reject_header() {
    const auto replay = rx.held;
    const int n = rx.held_n;
    const int from = n == kHeaderSize + 1 - header_bytes_needed() ? 1 : 0;
    back_to_sync();
    rx.held_n = 0;
    count(&Counters::bytes_skipped, static_cast<uint64_t>(from));
    Fed fed = Fed::more;
    for (int i = from; i < n; ++i) fed = feed(replay[static_cast<size_t>(i)]);
    return fed;
}

Fed on_cmd(uint8_t b) {
    hold(b);
    if (!command_accepted(b)) {
        count(&Counters::headers_bad_command);
        return reject_header();
    }
    mode = b;
    proto_state = PROTO_SKIP;
    return Fed::more;
}

Fed on_skip(uint8_t b) {
    hold(b);
    proto_state = PROTO_LEN;
    return Fed::more;
}

Fed on_len(uint8_t b) {
    hold(b);
    if (len_num == 0) {
        rx.len_lo = b;
        len_num = 1;
    } else {
        rx.len_hi = b;
        data_len = rx.len_hi * 256 + rx.len_lo;
        proto_state = PROTO_SUM;
    }
    return Fed::more;
}

Fed on_sum(uint8_t b) {
    hold(b);
    if (b != header_sum(rx.len_lo, rx.len_hi)) {
        count(&Counters::headers_bad_check);
        return reject_header();
    }
    proto_state = PROTO_PAYLOAD;
    head_num = 0;
    len_num = 0;
    rx.held_n = 0;
    rx.taken = 0;
    return Fed::header_done;
}

// A state written from outside is no state of the recogniser: start over and
// look at the byte as a possible first sync byte.
Fed on_unknown_state(uint8_t b) {
    back_to_sync();
    drop_held();
    return on_sync(b);
}

Fed feed(uint8_t b) {
    switch (proto_state) {
        case PROTO_SYNC: return on_sync(b);
        case PROTO_CMD: return on_cmd(b);
        case PROTO_SKIP: return on_skip(b);
        case PROTO_LEN: return on_len(b);
        case PROTO_SUM: return on_sum(b);
        default: return on_unknown_state(b);
    }
}

// Bytes the header being received still needs: reading no more than this
// never takes a byte of whatever follows it.
int header_bytes_needed() {
    switch (proto_state) {
        case PROTO_SYNC: return kHeaderSize - std::clamp(head_num, 0, 2);
        case PROTO_CMD: return kHeaderSize - 3;
        case PROTO_SKIP: return kHeaderSize - 4;
        case PROTO_LEN: return len_num == 1 ? 2 : 3;
        case PROTO_SUM: return 1;
        default: return kHeaderSize;
    }
}

// ---- frame bookkeeping ---------------------------------------------------

void end_frame() {
    back_to_sync();
    drop_held();  // a header cut short
    data_len = 0;
    rx.taken = 0;
}

bool mid_frame() { return proto_state != PROTO_SYNC || head_num != 0; }

// Nothing waiting on the port when it was looked at (looked: the clock just
// before the read): a half-received frame is given up only once the line had
// been quiet long enough by then that the rest is not coming.
void on_nothing_waiting(const timespec& looked) {
    if (!mid_frame()) {
        data_len = 0;  // idle already: the rest is clear
    } else if (!sys::before(looked, sys::add_ms(rx.last_arrival, DTU_QUIET_MS))) {
        end_frame();
    }
}

// One read of at most n (1 or more) bytes.  Returns the bytes it got, 0 when
// none were waiting.  One copy of it serves every read a call makes.
// Mid-frame the clock is read before the read as well as after: a thread
// held on its way back from a read that found nothing (a busy machine) would
// otherwise take the line for quiet while the frame's rest was arriving, and
// drop it.
[[gnu::noinline]] int read_port(int fd, uint8_t* p, int n) {
    const timespec looked = mid_frame() ? sys::now() : timespec{};
    const ssize_t r = sys::retry_eintr([&] { return read(fd, p, static_cast<size_t>(n)); });
    if (r < 1) {
        if (r == 0 || gone_errno(errno)) count_hangup();
        on_nothing_waiting(looked);
        return 0;
    }
    rx.last_arrival = sys::now();
    return static_cast<int>(r);
}

// Feeds bytes read towards a header; true once one is complete (which only
// the last of them can do: no more is ever read than a header needs).
bool feed_header(const uint8_t* b, int n) {
    for (int i = 0; i < n; ++i) {
        if (feed(b[i]) == Fed::header_done) return true;
    }
    return false;
}

// Reads towards the end of a header, after feeding the n bytes of first (a
// read the caller made already).  Returns true once a header is complete;
// false when the port ran dry or the call's budget is spent.
bool take_header(int fd, int& budget, const uint8_t* first, int n) {
    if (n > 0) {
        rx.last_arrival = sys::now();
        if (feed_header(first, n)) return true;
        if (n < kHeaderSize) return false;
    }
    while (budget > 0) {
        std::array<uint8_t, kHeaderSize> b;  // only what read() filled is looked at
        const int want = std::min(header_bytes_needed(), budget);
        const int got = read_port(fd, b.data(), want);
        budget -= got;
        if (feed_header(b.data(), got)) return true;
        if (got < want) return false;
    }
    return false;
}

// A run of empty data frames means the DTU has lost its way: ask it to restart.
void count_data_frame(int fd) {
    if (mode != DTU_CMD_DATA) return;
    if (data_len != 0) {
        count(&Counters::data_frames_received);
        readError = 0;
        return;
    }
    count(&Counters::empty_data_frames);
    if (readError < INT_MAX) ++readError;
    if (readError >= kEmptyFramesBeforeRestart) {
        count(&Counters::restarts_sent);
        serial_write(fd, kRestartFrame.data(), static_cast<int>(kRestartFrame.size()));
        sys::sleep_ms(kRestartPauseMs);
    }
}

// data_len may have been written from outside: read as a header could give it.
int payload_left() { return std::max(std::clamp(data_len, 0, 0xFFFF) - rx.taken, 0); }

void consumed(int n) {
    rx.taken += n;
    if (payload_left() == 0) end_frame();
}

// A data frame's payload straight into the caller's buffer: at most size bytes.
int deliver_payload(int fd, uint8_t* out, int size, int budget) {
    const int want = std::min({payload_left(), size, budget});
    const int got = want > 0 ? read_port(fd, out, want) : 0;
    count(&Counters::payload_bytes_received, static_cast<uint64_t>(got));
    consumed(got);
    return got;
}

// A payload nobody takes: consumed as far as the port has it, each byte
// stored at its offset in the frame where that lies within size.
void skip_payload(int fd, uint8_t* out, int size, int budget) {
    while (payload_left() > 0 && budget > 0) {
        std::array<uint8_t, kScratch> b;  // only what read() filled is looked at
        const int want = std::min({payload_left(), kScratch, budget});
        const int got = read_port(fd, b.data(), want);
        budget -= got;
        if (mode == DTU_CMD_DATA) count(&Counters::payload_bytes_received, static_cast<uint64_t>(got));
        if (rx.taken < size) {
            memcpy(out + rx.taken, b.data(), static_cast<size_t>(std::min(got, size - rx.taken)));
        }
        rx.taken += got;
        if (got < want) break;
    }
    if (payload_left() == 0) end_frame();
}

// Bytes and half-received frames from one port are no part of another's
// stream; the counters (mode, readError) carry over.
void switch_port(int fd) {
    end_frame();
    rx.fd = fd;
}

// The payload of the frame whose header is complete; new_header when this
// call completed it.
int take_payload(int fd, uint8_t* out, int size, int budget, Take take, bool new_header) {
    if (new_header) count_data_frame(fd);
    if (mode == DTU_CMD_DATA && take == Take::data) return deliver_payload(fd, out, size, budget);
    skip_payload(fd, out, size, budget);
    return 0;
}

// A call that found a header to finish or a payload to take: first holds
// what the call's first read got while the receiver was idle (n bytes, 1 to
// 8), or nothing when it began mid-frame.
[[gnu::noinline]] int receive_more(int fd, uint8_t* out, int size, Take take, const uint8_t* first, int n) {
    int budget = DTU_READ_CHUNK - n;
    const bool new_header = proto_state != PROTO_PAYLOAD;
    if (new_header && !take_header(fd, budget, first, n)) return 0;
    return take_payload(fd, out, size, budget, take, new_header);
}

}  // namespace

int receive(int fd, void* buf, int size, Take take) {
    if (fd == -1 || buf == nullptr || size < 1) return -1;
    if (fd != rx.fd) switch_port(fd);
    auto* out = static_cast<uint8_t*>(buf);
    if (mid_frame()) return receive_more(fd, out, size, take, nullptr, 0);
    // Most calls find the receiver idle and nothing waiting: those cost one
    // read and little else.  The read is made here rather than through
    // read_port(), whose call costs an idle poll a measurable 1 % more; with
    // nothing begun, nothing waiting only clears data_len.
    std::array<uint8_t, kHeaderSize> b;  // only what read() filled is looked at
    const ssize_t n = sys::retry_eintr([&] { return read(fd, b.data(), b.size()); });
    if (n < 1) {
        if (n == 0 || gone_errno(errno)) count_hangup();
        data_len = 0;
        return 0;
    }
    return receive_more(fd, out, size, take, b.data(), static_cast<int>(n));
}

void reset_receiver() {
    rx = Receiver{};
    proto_state = PROTO_SYNC;
    head_num = len_num = data_len = mode = readError = 0;
}

void discard_input(int fd) {
    std::array<uint8_t, kScratch> b;  // what was read is no one's
    while (read_port(fd, b.data(), kScratch) > 0) {
    }
    reset_receiver();
}

void forget_port(int fd) {
    if (fd != rx.fd) return;
    rx.fd = -1;
    rx.held_n = 0;
}

}  // namespace zeldtu

extern "C" int serial_read(int fd, void* buf, int size) { return zeldtu::receive(fd, buf, size, zeldtu::Take::data); }

extern "C" int zeldtu_rceive_data(int fd, void* buf, int size) { return serial_read(fd, buf, size); }
