// SPDX-License-Identifier: MIT
// The paced writer.  Every byte the library puts on the line goes through
// serial_write(), in pieces of at most 16 bytes handed to the driver on a
// schedule that matches their wire time at DTU_LINK_BAUD.
//
// The writer models the wire: what it has handed over drains at wire speed.
// A piece goes when the schedule says, or, when the thread woke late, at
// once, as long as the wire has room for it within the lead: the line stays
// full through a late wake-up, and the driver never holds more than the lead
// ahead of the wire.  The lead follows how late the thread's wake-ups come.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "link/counters.hpp"
#include "link/frame.hpp"
#include "link/link.hpp"
#include "link/pace.hpp"
#include "sys.hpp"

namespace zeldtu {
namespace {

// A moment on the wire's time: a clock reading and a fraction of a
// nanosecond, in 1/DTU_LINK_BAUD, so that wire times add up exactly.
struct WireTime {
    timespec at{};
    long rest = 0;
};

WireTime after_bytes(WireTime t, int n) {
    t.rest += n * kByteNsRest;
    t.at = sys::add_ns(t.at, n * kByteNs + t.rest / DTU_LINK_BAUD);
    t.rest %= DTU_LINK_BAUD;
    return t;
}

// The port's line as the writer sees it.  One port per process.
struct Line {
    int fd = -1;
    WireTime due;      // when the next piece falls due on the schedule
    WireTime free;     // when the wire is through with what was handed over
    long late_ns = 0;  // how late the thread's wake-ups come, decaying
    timespec quiet_until{};  // after a frame that did not go out whole
};
Line line;

// How long before its time on the schedule a piece may go, so that a
// wake-up as late as those seen (with a quarter to spare) still finds the
// wire busy: none while they come within a piece's wire time, which the
// schedule rides out by itself.
long early_ns() { return std::clamp(line.late_ns + line.late_ns / 4 - kPieceNs, 0L, kLeadBoundNs - kLeadFloorNs); }

// The most the wire may hold of what was handed over, the piece just handed
// over included: two pieces beyond what may go early.
long lead_ns() { return early_ns() + kLeadFloorNs; }

// A wake-up's lateness raises the estimate at once; each wake-up lowers it
// by 1/kLateMemory, so that the lead shrinks back over some seconds of
// wake-ups on time (at a piece's time a wake-up, a 20 ms lead is halved in
// about four seconds): a machine whose wake-ups come late now and then keeps
// the lead it needs between the late ones.
constexpr long kLateMemory = 8192;
void woke(const timespec& target, const timespec& now) {
    const long late = sys::ns_until(target, now, kLeadBoundNs);
    line.late_ns = std::max(late, line.late_ns - line.late_ns / kLateMemory);
}

// A call within the lead of the schedule's end continues it, so that
// back-to-back calls are one stream; a call after an idle line starts at now.
void begin_call(int fd, const timespec& now) {
    if (fd != line.fd) {
        line = Line{fd, {now}, {now}, 0};
    } else if (sys::before(sys::add_ns(line.due.at, lead_ns()), now)) {
        line.due = {now};
    }
}

// When the next piece of n bytes may go: on the schedule, or as early as
// the wake-ups seen need, once the wire has room for it within the lead.
// Nothing goes early into the quiet that follows a frame that did not go
// out whole.
timespec release(int n) {
    const timespec on_time = sys::sub_ns(line.due.at, early_ns());
    const timespec room = sys::sub_ns(after_bytes(line.free, n).at, lead_ns());
    return std::max({on_time, room, line.quiet_until}, sys::before);
}

// A piece of n bytes went to the driver at handed.  Where the wire had no
// room for it on its time (the thread woke later than the lead covers), the
// schedule moves on to when it did: what the wire lost is not made up in a
// burst.
void handed_over(const timespec& handed, int n) {
    const timespec room = sys::sub_ns(after_bytes(line.free, n).at, lead_ns());
    if (sys::before(line.due.at, room)) line.due = {room};
    line.due = after_bytes(line.due, n);
    if (sys::before(line.free.at, handed)) line.free = {handed};
    line.free = after_bytes(line.free, n);
}

// Whether the line has been quiet, between two pieces of one frame, for as
// long as the DTU waits before it gives up a half frame: a sending thread
// held up that long (the machine busy, the process stopped) has split the
// frame on the line.  The quiet the DTU sees is the hold-up less what the
// wire still had to carry.
bool split_by_stall(const timespec& now) { return !sys::before(now, sys::add_ms(line.free.at, DTU_QUIET_MS)); }

// A frame that did not go out whole leaves the DTU a half frame, which it
// gives up once the line has been quiet for DTU_QUIET_MS: the port's next
// frame waits that long, so that its bytes are not taken for the rest.
void after_short_frame() {
    const timespec now = sys::now();
    const timespec quiet_from = sys::before(now, line.free.at) ? line.free.at : now;
    line.quiet_until = sys::add_ms(quiet_from, DTU_QUIET_MS);
    line.due = {line.quiet_until};
}

// Waits until fd takes more bytes or the stall that began at stall_start
// exceeds DTU_STALL_MS.  Returns false when the port is not worth waiting for.
bool wait_writable(int fd, const timespec& stall_start) {
    const timespec limit = sys::add_ms(stall_start, DTU_STALL_MS);
    for (;;) {
        const int left = sys::ms_until(sys::now(), limit);
        if (left == 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return true;
        count_hangup();
        return false;
    }
}

// Hands one piece to the driver in full: short writes are continued, and a
// full output queue (EAGAIN) is waited out for up to DTU_STALL_MS without
// progress.  Returns the bytes accepted, fewer than n only on failure;
// handed is when the driver took the last of them (moved on only by a wait).
int write_piece(int fd, const uint8_t* p, int n, timespec& handed) {
    int done = 0;
    bool stalled = false;
    timespec stall_start{};
    while (done < n) {
        const ssize_t r = sys::retry_eintr([&] { return write(fd, p + done, static_cast<size_t>(n - done)); });
        if (r > 0) {
            done += static_cast<int>(r);
            if (stalled) handed = sys::now();
            stalled = false;
            continue;
        }
        if (r < 0 && gone_errno(errno)) count_hangup();
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (!stalled) {
            stalled = true;
            stall_start = sys::now();
        }
        if (!wait_writable(fd, stall_start)) break;
    }
    return done;
}

}  // namespace

// Every call writes one frame: a piece that would reach the line after the
// frame was split by a stall is not written, and the call returns short.
// The clock is read once a piece: after the sleep before it, or, where it is
// due already, before its write.
int serial_write(int fd, const void* buf, int len) {
    if (fd == 0 || len <= 0 || buf == nullptr) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    timespec now = sys::now();
    begin_call(fd, now);
    int sent = 0;
    while (sent < len) {
        const int piece = std::min(kPiece, len - sent);
        const timespec r = release(piece);
        const timespec last = now;
        if (sys::before(now, r)) {
            sys::sleep_until(r);
            now = sys::now();
            woke(r, now);
        } else if (sent > 0) {
            now = sys::now();
        }
        if (sent > 0 && split_by_stall(now)) {
            count_split(static_cast<uint64_t>(sys::ms_until(last, now)));
            break;
        }
        timespec handed = now;
        const int w = write_piece(fd, bytes + sent, piece, handed);
        handed_over(handed, w);
        now = handed;
        sent += w;
        if (w < piece) break;
    }
    if (sent < len) {
        count(&Counters::frames_short);
        after_short_frame();
        return sent;
    }
    count(&Counters::frames_sent);
    count(&Counters::bytes_sent, static_cast<uint64_t>(len));
    // The call returns when the port could take its next piece: back to
    // back, the next call's first piece goes as if it were this one's.
    sys::sleep_until(release(kPiece));
    return sent;
}

}  // namespace zeldtu

extern "C" int zeldtu_dog(int fd) {
    const zeldtu::Header frame = zeldtu::kDogFrame;
    return zeldtu::serial_write(fd, frame.data(), static_cast<int>(frame.size()));
}
