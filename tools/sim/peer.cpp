// SPDX-License-Identifier: MIT
#include "peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>

#include "common/describe.hpp"

namespace zeldtu::tools {

namespace {
DtuEvents no_events;

int earliest(int t, int ms) { return t < 0 ? ms : std::min(t, ms); }

// Milliseconds for poll to wait for something due that many seconds from
// now: at most an hour at a time, then looked at again, so that a delay of
// any length (a replay's of up to a year) fits poll's int.
int wait_ms(double seconds) {
    constexpr double kLongestMs = 3600e3;
    if (!(seconds > 0)) return 0;
    return static_cast<int>(std::min(seconds * 1000, kLongestMs)) + 1;
}

// Takes the wake-ups a descriptor holds, so that the next poll waits again.
void drain_fd(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}
}  // namespace

Peer::Peer(int fd, Options options, std::unique_ptr<Behaviour> behaviour)
    : fd_(fd), opt_(std::move(options)), events_(&no_events), behaviour_(std::move(behaviour)), quiet_(fd),
      out_(opt_.split, opt_.noise) {
    if (!behaviour_) behaviour_ = std::make_unique<EchoDtu>(opt_);
    wake_.open();
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Peer::~Peer() { stop(); }

void Peer::start() { thread_ = std::thread([this] { serve(); }); }

void Peer::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.wake();
    thread_.join();
}

double Peer::now() const {
    if (opt_.clock) return opt_.clock();
    return std::chrono::duration<double>(Clock::now() - t0_).count();
}

int Peer::poll_timeout_ms(Clock::time_point at) const {
    int t = -1;
    if (!opt_.clock) {
        std::lock_guard<std::mutex> b(behaviour_m_);
        const double due = behaviour_->next_due();
        if (due != Behaviour::kNothingDue) t = wait_ms(due - now());
    }
    if (const int gap = out_.gap_ms(at); gap >= 0) t = earliest(t, gap);
    if (parser_.mid_frame()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(quiet_.quiet_from() - Clock::now()).count();
        t = earliest(t, static_cast<int>(std::max<decltype(left)>(0, left)));
    }
    return t;
}

// Whatever ends the serving ends the frame in progress: one cut short by a
// stop (an unplug) is said as such, not as a quiet line.
void Peer::serve() {
    serve_line();
    if (stopping_) take_what_arrived();
    const bool mid_frame = parser_.mid_frame();
    parser_.quiet(*this);
    if (mid_frame && stopping_ && !given_up_.empty()) {
        events_->fault(fault::kCutShort, given_up_ + " as the line was stopped", given_up_bytes_);
        given_up_.clear();
        given_up_bytes_.clear();
    }
    tell_given_up();
    std::lock_guard<std::mutex> b(behaviour_m_);
    behaviour_->stopped();
}

void Peer::apply_quiet_rule(Clock::time_point now) {
    if (parser_.mid_frame() && quiet_.quiet(now)) parser_.quiet(*this);
}

// A wake-up held off in the middle of a frame coming in: the line gets a
// moment more (quiet.hpp), said as a stall.
void Peer::give_line_a_moment_if_held_off(Clock::time_point due, Clock::time_point woke) {
    if (!parser_.mid_frame()) return;
    const auto late = quiet_.give_a_moment_if_held_off(due, woke);
    if (!late) return;
    events_->note("the simulator woke " + std::to_string(late->count()) + " ms late in the middle of a frame it reads: the machine " +
                  "kept it from running, and the line has " + std::to_string(kMoment.count()) + " ms more");
}

// The log tells a half frame given up once the quiet ends, so that it can
// say how long the line was quiet.
void Peer::tell_given_up() {
    if (given_up_.empty()) return;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quiet_.last_read());
    events_->fault(fault::kCutShort, given_up_ + ", line quiet " + std::to_string(quiet.count()) + " ms", given_up_bytes_);
    given_up_.clear();
    given_up_bytes_.clear();
}

// The line is held (nothing more read) while the send queue or the
// events' reader is too far behind, as a DTU whose buffer is full holds it;
// the next piece waits for its event to be handed on.
void Peer::serve_line() {
    for (;;) {
        if (!opt_.clock) send_due();
        const auto at = Clock::now();
        const bool told = events_->handed_on(out_.next_after());
        const bool holds = out_.holding() || events_->backed_up();
        const short events = static_cast<short>((holds ? 0 : POLLIN) | (told && out_.ready(at) ? POLLOUT : 0));
        const bool waits_for_events = !told || events_->backed_up();
        pollfd p[3] = {{fd_, events, 0}, {wake_.fd(), POLLIN, 0}, {waits_for_events ? events_->handed_on_fd() : -1, POLLIN, 0}};
        const int timeout = poll_timeout_ms(at);
        const int r = poll(p, 3, timeout);
        if (stopping_) return;
        if (timeout >= 0) give_line_a_moment_if_held_off(at + std::chrono::milliseconds(timeout), Clock::now());
        if (r < 0 && errno != EINTR) return;
        if (r > 0 && (p[1].revents & POLLIN) != 0) wake_.drain();
        if (r > 0 && (p[2].revents & POLLIN) != 0) drain_fd(p[2].fd);
        if (r > 0 && (p[0].revents & POLLOUT) != 0 && !out_.write_to(fd_)) return;
        tell_if_late();
        if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_line()) return;
        // While the DTU holds the line the far end is held by it, not
        // quiet: the quiet time counts from the end of the hold.
        if (holds) quiet_.read_at(Clock::now());
        apply_quiet_rule(Clock::now());
    }
}

// Said, so that a frame the far end took for cut short is told from a fault
// of the line's.
void Peer::tell_if_late() {
    if (const auto late = out_.take_late(); late.count() > 0) {
        events_->note("the simulator woke " + std::to_string(late.count()) +
                      " ms late in the middle of a frame it sends: the machine kept it from running");
    }
}

// At a stop (an unplug), what had reached the DTU's terminal by then has
// reached the DTU, as a UART's bytes reach a DTU's firmware at once: a frame
// whose last byte had come is received, not cut short by the stop.  What a
// held line holds back counts too.  Bytes still on their way through the
// terminal's buffers come within a moment of the stop: a moment counted from
// the stop, not from the last byte, or an application that goes on writing
// would hold the unplug off for as long as it writes.
void Peer::take_what_arrived() {
    constexpr auto kSettle = std::chrono::milliseconds(5);
    const auto until = Clock::now() + kSettle;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 || (p.revents & POLLIN) == 0 || !read_line()) return;
    }
}

// False when the line is gone for good.
bool Peer::read_line() {
    uint8_t buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0 && errno == EIO) {
        // A pseudo-terminal whose other side is closed: wait for it to be opened again.
        pollfd w{wake_.fd(), POLLIN, 0};
        poll(&w, 1, 10);
        return !stopping_;
    }
    if (n <= 0) return false;
    {
        std::lock_guard<std::mutex> b(behaviour_m_);
        behaviour_->on_bytes(now());
    }
    tell_given_up();
    quiet_.read_at(Clock::now(), static_cast<size_t>(n));
    parser_.feed({buf, static_cast<size_t>(n)}, *this);
    return true;
}

// Told, then the behaviour's to answer; nothing of it is kept here.
void Peer::frame(FrameBytes fb) {
    const Frame f{fb.cmd(), Bytes(fb.payload().begin(), fb.payload().end()), now()};
    events_->received(f);
    std::lock_guard<std::mutex> b(behaviour_m_);
    behaviour_->on_frame(f, *this);
}

void Peer::fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    const std::string count = std::to_string(n) + (n == 1 ? " byte" : " bytes");
    if (std::string_view(name) == fault::kCutShort) {
        given_up_ = "half frame of " + count + " given up";
        given_up_bytes_.assign(bytes.begin(), bytes.end());
    } else if (std::string_view(name) == fault::kStray) {
        events_->fault(name, count + " skipped: " + hex_list(bytes), bytes);
    } else {
        events_->fault(name, detail, bytes);
    }
}

int Peer::send_due() {
    std::lock_guard<std::mutex> b(behaviour_m_);
    return behaviour_->take_due(now(), *this);
}

void Peer::act(const std::function<void(Behaviour&, Output&)>& fn) {
    {
        std::lock_guard<std::mutex> b(behaviour_m_);
        fn(*behaviour_, *this);
    }
    wake_.wake();
}

// Called one at a time (with the behaviour held), so that what fits still
// fits once it is added.  Its event is told first.
void Peer::send_frame(uint8_t cmd, const Bytes& payload) {
    if (!out_.fits_frame(payload.size())) {
        events_->dropped("the send queue is full (" + std::to_string(out_.queued()) + " bytes queued): " +
                         describe(cmd, payload) + " not sent");
        return;
    }
    events_->sent(cmd, payload);
    out_.add_frame(cmd, payload, events_->told());
    wake_.wake();
}

// What the bytes hold has been told by whoever sends them.
void Peer::send_bytes(const Bytes& bytes) {
    if (!out_.fits_bytes(bytes.size())) {
        events_->dropped("the send queue is full (" + std::to_string(out_.queued()) + " bytes queued): " +
                         std::to_string(bytes.size()) + " bytes not sent");
        return;
    }
    out_.add_bytes(bytes, events_->told());
    wake_.wake();
}


}  // namespace zeldtu::tools
