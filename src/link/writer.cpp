// The paced writer.  Every byte the library puts on the line goes through
// serial_write(), in pieces of at most 16 bytes handed to the driver on a
// schedule that matches their wire time at DTU_LINK_BAUD.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "link/frame.hpp"
#include "link/link.hpp"
#include "link/pace.hpp"
#include "sys.hpp"

namespace zeldtu {
namespace {

// A call starting this soon after the previous call's schedule ended
// continues that schedule, so back-to-back frames are paced as one stream.
constexpr long kStreamGapNs = 20L * 1000 * 1000;

constexpr long pause_ns(int n) { return static_cast<long>(wire_us(n)) * 1000L; }

struct Schedule {
    int fd = -1;
    timespec end{};
};
Schedule last_schedule;

timespec schedule_start(int fd) {
    const timespec t = sys::now();
    if (fd == last_schedule.fd && !sys::before(sys::add_ns(last_schedule.end, kStreamGapNs), t)) {
        return last_schedule.end;
    }
    return t;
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
        return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }
}

// Hands one piece to the driver in full: short writes are continued, and a
// full output queue (EAGAIN) is waited out for up to DTU_STALL_MS without
// progress.  Returns the bytes accepted; fewer than n only on failure.
int write_piece(int fd, const uint8_t* p, int n) {
    int done = 0;
    bool stalled = false;
    timespec stall_start{};
    while (done < n) {
        const ssize_t r = sys::retry_eintr([&] { return write(fd, p + done, static_cast<size_t>(n - done)); });
        if (r > 0) {
            done += static_cast<int>(r);
            stalled = false;
            continue;
        }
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

int serial_write(int fd, const void* buf, int len) {
    if (fd == 0 || len <= 0 || buf == nullptr) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    timespec due = schedule_start(fd);
    int sent = 0;
    while (sent < len) {
        const int piece = std::min(kPiece, len - sent);
        sys::sleep_until(due);
        const int w = write_piece(fd, bytes + sent, piece);
        sent += w;
        if (w < piece) {
            last_schedule.fd = -1;
            return sent;
        }
        due = sys::add_ns(due, pause_ns(piece));
    }
    sys::sleep_until(due);
    last_schedule = {fd, due};
    return sent;
}

}  // namespace zeldtu

extern "C" int zeldtu_dog(int fd) {
    const zeldtu::Header frame = zeldtu::kDogFrame;
    return zeldtu::serial_write(fd, frame.data(), static_cast<int>(frame.size()));
}
