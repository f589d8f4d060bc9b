// SPDX-License-Identifier: MIT
#include "relay.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zeldtu::tools {

Relay::Relay(int app, int dtu, RelayListener& listener)
    : listener_(listener), to_dtu_(kToDtu, app, dtu), to_app_(kToApp, dtu, app) {}

Relay::Outcome Relay::run(int stop, int ends) {
    Outcome outcome = Outcome::stopped;
    while (turn(stop, ends, outcome)) {
    }
    return outcome;
}

// One wait and what it found; false once the relay ends, with its outcome.
bool Relay::turn(int stop, int ends, Outcome& outcome) {
    pollfd p[4];
    for (int i = 0; i < 2; ++i) {
        const Direction& in = *ways_[i];
        const Direction& out = *ways_[1 - i];
        p[i] = {in.from, static_cast<short>((in.full() ? 0 : POLLIN) | (out.queue.empty() ? 0 : POLLOUT)), 0};
    }
    p[2] = {stop, POLLIN, 0};
    p[3] = {ends, POLLIN, 0};
    const auto before = Clock::now();
    const int timeout = poll_timeout(before);
    const int r = poll(p, 4, timeout);
    if (r < 0 && errno != EINTR) return (outcome = Outcome::line_gone), false;
    if (r < 0) return true;
    if ((p[2].revents & POLLIN) != 0) return (outcome = Outcome::stopped), false;
    if (timeout >= 0) woke_late(before + std::chrono::milliseconds(timeout));
    const bool ok = relay_ready(p);
    const auto now = Clock::now();
    check_quiet(now);
    listener_.check_timers(now);
    if (!ok) return (outcome = Outcome::line_gone), false;
    if ((p[3].revents & POLLIN) != 0) return (outcome = Outcome::ended), false;
    return true;
}

// A wait that ended long after its time: the machine kept the tap from
// running, and the times it judges by (the quiet, the answers' wait) were
// late with it.  Said, so that a fault judged then can be told from one of
// the line.  A side with a frame begun whose quiet time ran out meanwhile
// gets a moment more (quiet.hpp), said the same way.
void Relay::woke_late(Clock::time_point due) {
    const auto now = Clock::now();
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - due);
    bool moment = false;
    for (Direction* d : ways_) {
        if (listener_.awaits_quiet(d->way) && d->quiet.give_a_moment_if_held_off(due, now)) moment = true;
    }
    if (late >= kLate || moment) listener_.late(late);
}

// Writes to the ends that take bytes, in the order their bytes were read,
// then reads from those that have them (p: the ends' poll results, then the
// stop's).  False once an end is gone.
bool Relay::relay_ready(const pollfd* p) {
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        // ways_[i] writes to the descriptor polled at p[1 - i].
        if ((p[1 - i].revents & POLLOUT) != 0) ok = ok && relay_out(*ways_[i]);
    }
    bool hung_up = false;
    for (int i = 0; i < 2; ++i) {
        const short ev = p[i].revents;
        const bool waits = ways_[i]->way.from.hang_up_waits;
        if ((ev & (POLLIN | POLLERR | (waits ? 0 : POLLHUP))) != 0) ok = ok && relay_in(*ways_[i], ev);
        hung_up = hung_up || (waits && (ev & POLLHUP) != 0 && (ev & POLLIN) == 0);
    }
    // A hang-up that is waited out is reported until it ends: wait for
    // that (or the stop) instead of spinning on it.
    pollfd stop = p[2];
    if (hung_up) poll(&stop, 1, 10);
    return ok;
}

// An end gone is said once, and which it was kept for the caller.
bool Relay::lost(const End& end, const std::string& why, const Way& way) {
    gone_ = end.side;
    listener_.said(way, why);
    return false;
}

bool Relay::relay_in(Direction& d, short events) {
    if (d.full()) {
        // Not read while its queue is full, but a hang-up of an end that
        // does not come back is seen all the same: poll reports it on every
        // turn, and the bytes queued cannot make it go away.
        if (d.way.from.hang_up_waits || (events & (POLLHUP | POLLERR)) == 0) return true;
        return lost(d.way.from, "the line is gone: hang-up", d.way);
    }
    uint8_t buf[4096];
    const ssize_t n = read(d.from, buf, std::min(sizeof buf, kQueueMax - d.queue.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0 && errno == EIO && d.way.from.hang_up_waits) return true;
    if (n <= 0) return lost(d.way.from, std::string("the line is gone: ") + (n == 0 ? "end of file" : strerror(errno)), d.way);
    const std::span<const uint8_t> got(buf, static_cast<size_t>(n));
    const auto now = Clock::now();
    // What the application writes comes from a writer paced at the wire's
    // rate; the DTU's bytes are not paced.
    d.quiet.read_at(now, d.way.host_writes() ? got.size() : 0);
    d.queue.insert(d.queue.end(), got.begin(), got.end());
    listener_.read(d.way, got, now);
    return true;
}

bool Relay::relay_out(Direction& d) {
    if (d.queue.empty()) return true;
    const ssize_t w = write(d.to, d.queue.data(), d.queue.size());
    if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) return true;
        if (errno == EIO && d.way.to.hang_up_waits) return true;
        return lost(d.way.to, std::string("cannot relay: ") + strerror(errno), d.way);
    }
    timeval wall{};
    gettimeofday(&wall, nullptr);
    listener_.passed_on(d.way, std::span(d.queue).first(static_cast<size_t>(w)), wall);
    d.queue.erase(d.queue.begin(), d.queue.begin() + w);
    return true;
}

// The listener sees a side's bytes as they are passed on, so a side is
// judged only once all it sent has been passed on (one held back while the
// other end takes nothing is judged once that end has taken it); one with
// nothing its quiet would end is not looked at (no port query for it on
// every turn).
bool Relay::judged(const Direction& d) const { return d.queue.empty() && listener_.awaits_quiet(d.way); }

void Relay::check_quiet(Clock::time_point now) {
    for (Direction* d : ways_) {
        if (judged(*d) && d->quiet.quiet(now)) listener_.quiet(d->way);
    }
}

// While bytes flow the wait is never longer than kFlowLook, so that a tap kept
// from running in the middle of a transfer finds out and says it; an idle
// line is waited on without end (no wake-ups).
int Relay::poll_timeout(Clock::time_point now) const {
    Clock::time_point next = listener_.next_timer();
    for (const Direction* d : ways_) {
        if (judged(*d)) next = std::min(next, d->quiet.quiet_from());
        if (now - d->quiet.last_read() < kFlowing) next = std::min(next, now + kFlowLook);
    }
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void Relay::drain() {
    const auto until = Clock::now() + kDrainTime;
    for (;;) {
        pollfd p[2];
        Direction* d[2];
        nfds_t n = 0;
        for (Direction* x : ways_) {
            if (x->queue.empty()) continue;
            p[n] = {x->to, POLLOUT, 0};
            d[n++] = x;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (n == 0 || left <= 0) return;
        const int r = poll(p, n, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return;
        for (nfds_t i = 0; i < n && r > 0; ++i) {
            // An end that is gone fails the write, which ends the wait.
            if ((p[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !relay_out(*d[i])) return;
        }
    }
}

}  // namespace zeldtu::tools
