// SPDX-License-Identifier: MIT
// The paced writer.  Every byte the library puts on the line goes through
// serial_write(), in pieces of at most 16 bytes handed to the driver on a
// schedule that matches their wire time at DTU_LINK_BAUD.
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

constexpr long pause_ns(int n) { return static_cast<long>(wire_us(n)) * 1000L; }
constexpr long kLeadNs = static_cast<long>(kLeadUs) * 1000L;

struct Schedule {
    int fd = -1;
    timespec end{};
};
Schedule last_schedule;

// When a piece falls due: on its schedule, but never earlier than kLeadUs
// before now.
timespec not_behind(const timespec& due, const timespec& now) {
    const timespec earliest = sys::sub_ns(now, kLeadNs);
    return sys::before(due, earliest) ? earliest : due;
}

// When the piece after one just handed over falls due: on the schedule, or,
// when that piece went late (the thread woke late, or was held up before its
// write), no earlier than the lead before the wire is through with it.  It
// was handed over at the latest at done, the clock read once its write
// returned.
timespec next_due(const timespec& due, int piece, const timespec& done) {
    return not_behind(sys::add_ns(due, pause_ns(piece)), sys::add_ns(done, pause_ns(piece)));
}

// A call continues the previous call's schedule on the same port; the lead
// rule decides whether that is still back to back.
timespec schedule_start(int fd, const timespec& now) {
    return fd == last_schedule.fd ? not_behind(last_schedule.end, now) : now;
}

// A frame that did not go out whole leaves the DTU a half frame, which it
// gives up once the line has been quiet for DTU_QUIET_MS: the port's next
// frame waits that long, so that its bytes are not taken for the rest.
void after_short_frame(int fd) { last_schedule = {fd, sys::add_ms(sys::now(), DTU_QUIET_MS)}; }

// Whether the line has been quiet, between two pieces of one frame, for as
// long as the DTU waits before it gives up a half frame: a sending thread
// held up that long (the machine busy, the process stopped) has split the
// frame on the line.  The quiet is counted from the moment the previous
// piece's last write was begun, so that a hold-up anywhere between the two
// writes counts: the count errs towards a frame lost, not towards one
// counted as sent.
bool split_by_stall(const timespec& previous_begun, const timespec& now) {
    return !sys::before(now, sys::add_ms(previous_begun, DTU_QUIET_MS));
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
// begun is when the write that took the last of them was begun.
int write_piece(int fd, const uint8_t* p, int n, timespec& begun) {
    int done = 0;
    bool stalled = false;
    timespec stall_start{};
    while (done < n) {
        const timespec attempt = sys::now();
        const ssize_t r = sys::retry_eintr([&] { return write(fd, p + done, static_cast<size_t>(n - done)); });
        if (r > 0) {
            begun = attempt;
            done += static_cast<int>(r);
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
int serial_write(int fd, const void* buf, int len) {
    if (fd == 0 || len <= 0 || buf == nullptr) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    timespec due = schedule_start(fd, sys::now());
    timespec begun{};
    int sent = 0;
    while (sent < len) {
        const int piece = std::min(kPiece, len - sent);
        sys::sleep_until(due);
        if (const timespec now = sys::now(); sent > 0 && split_by_stall(begun, now)) {
            count_split(static_cast<uint64_t>(sys::ms_until(begun, now)));
            break;
        }
        const int w = write_piece(fd, bytes + sent, piece, begun);
        sent += w;
        if (w < piece) break;
        due = next_due(due, piece, sys::now());
    }
    if (sent < len) {
        count(&Counters::frames_short);
        after_short_frame(fd);
        return sent;
    }
    count(&Counters::frames_sent);
    count(&Counters::bytes_sent, static_cast<uint64_t>(len));
    sys::sleep_until(due);
    last_schedule = {fd, due};
    return sent;
}

}  // namespace zeldtu

extern "C" int zeldtu_dog(int fd) {
    const zeldtu::Header frame = zeldtu::kDogFrame;
    return zeldtu::serial_write(fd, frame.data(), static_cast<int>(frame.size()));
}
