// SPDX-License-Identifier: MIT
#include "plug.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cli.hpp"

namespace zeldtu::tools {

namespace {

constexpr double kLongest = 365.0 * 86400;

bool seconds_of(const char* s, const char* end_at, double& out) {
    if (s == end_at || *s == '-' || *s == '+' || *s == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const double v = strtod(s, &end);
    if (errno != 0 || end != end_at || !std::isfinite(v) || v < 0 || v > kLongest) return false;
    out = v;
    return true;
}

// The descriptor the signals write their requests to: one line a process.
int signal_requests = -1;

void on_plug_signal(int sig) {
    const int saved = errno;
    const char what = sig == SIGUSR1 ? 'u' : 'r';
    const double seconds = Unplug::kUntilReplug;
    char buf[1 + sizeof seconds];
    buf[0] = what;
    memcpy(buf + 1, &seconds, sizeof seconds);
    if (write(signal_requests, buf, sizeof buf) < 0) {
        // A full pipe has requests enough waiting.
    }
    errno = saved;
}

}  // namespace

bool parse_unplug(const char* s, Unplug& out) {
    if (s == nullptr) return false;
    const char* comma = strchr(s, ',');
    const char* end = s + strlen(s);
    Unplug u;
    if (!seconds_of(s, comma != nullptr ? comma : end, u.at)) return false;
    if (comma != nullptr && !seconds_of(comma + 1, end, u.seconds)) return false;
    out = u;
    return true;
}

Plug::Plug(const char* tool, const char* link, std::vector<Unplug> schedule, DtuEvents& events)
    : tool_(tool), link_(link != nullptr ? link : ""), schedule_(std::move(schedule)), events_(events) {
    std::stable_sort(schedule_.begin(), schedule_.end(), [](const Unplug& a, const Unplug& b) { return a.at < b.at; });
}

Plug::~Plug() {
    take_away();
    if (signal_requests == requests_[1]) signal_requests = -1;
    for (int fd : requests_) {
        if (fd >= 0) close(fd);
    }
}

bool Plug::open() {
    std::string why;
    if (!link_.usable(why)) {
        fprintf(stderr, "%s: %s\n", tool_, why.c_str());
        return false;
    }
    if (pipe2(requests_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "%s: no pipe: %s\n", tool_, strerror(errno));
        return false;
    }
    signal_requests = requests_[1];
    struct sigaction sa {};
    sa.sa_handler = on_plug_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    return plug_in();
}

// A new terminal, the link pointed at it, then its path said: whoever
// opens the link once the path is out finds it.
bool Plug::plug_in(bool new_name) {
    const std::string last = device_;
    master_ = new_terminal(tool_, &keep_, &device_);
    if (master_ < 0) return false;
    if (new_name && device_ == last) {
        // The terminal that took the last one's number is held while
        // another is opened, which then cannot have it.
        const int held_master = master_, held_keep = keep_;
        master_ = new_terminal(tool_, &keep_, &device_);
        close(held_keep);
        close(held_master);
        if (master_ < 0) return false;
    }
    point_link();
    say_path(stdout, device_);
    return true;
}

// An application never finds the link missing or half made while the line
// is plugged in (StableLink).
void Plug::point_link() {
    std::string why;
    if (!link_.point_to(device_, why)) fprintf(stderr, "%s: cannot link it to %s: %s\n", tool_, device_.c_str(), why.c_str());
}

// An unplug stops the far end's writes where they are (its output
// suspended, as by tcflow): what it writes from then on waits, and fails
// once the terminal closes, while what it had written comes in the DTU's
// last moment of reading.  A write the terminal took is then never lost
// with it while the far end counts it written.
void Plug::hold_writes() const {
    if (keep_ >= 0) tcflow(keep_, TCOOFF);
}

// What the far end wrote that is still in the terminal as it closes: lost
// with it, as bytes in a UART's buffer are when it is unplugged.
size_t Plug::unread_in_terminal() const { return bytes_waiting(master_); }

// The link goes before its terminal, and only while it still names it:
// another may have taken the name.
void Plug::take_away() {
    link_.remove();
    for (int* fd : {&keep_, &master_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void Plug::unplug(double seconds) {
    char buf[1 + sizeof seconds];
    buf[0] = 'u';
    memcpy(buf + 1, &seconds, sizeof seconds);
    if (write(requests_[1], buf, sizeof buf) < 0) {
        // Full: requests enough waiting.
    }
}

void Plug::replug(bool new_name) {
    char buf[1 + sizeof(double)] = {new_name ? 'n' : 'r'};
    if (write(requests_[1], buf, sizeof buf) < 0) {
        // Full: requests enough waiting.
    }
}

bool Plug::act(const std::function<void(Behaviour&, Output&)>& fn) {
    return with_dtu([&](Peer& dtu) { dtu.act(fn); });
}

bool Plug::with_dtu(const std::function<void(Peer&)>& fn) {
    std::lock_guard<std::mutex> g(m_);
    if (!dtu_) return false;
    fn(*dtu_);
    return true;
}

// The next request, the stop, or 't' when `until` has come.
Plug::Request Plug::wait(int stop, Clock::time_point until) const {
    for (;;) {
        int timeout = -1;
        if (until != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return {'t', 0};
            timeout = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
        }
        pollfd p[2] = {{stop, POLLIN, 0}, {requests_[0], POLLIN, 0}};
        const int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR) return {'s', 0};
        if (r > 0 && (p[0].revents & POLLIN) != 0) return {'s', 0};
        char buf[1 + sizeof(double)];
        if (r > 0 && (p[1].revents & POLLIN) != 0 && read(requests_[0], buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
            Request q{buf[0], 0};
            memcpy(&q.seconds, buf + 1, sizeof q.seconds);
            return q;
        }
    }
}

Plug::Request Plug::wait_plugged(int stop) {
    for (;;) {
        const auto at = next_ < schedule_.size()
                            ? t0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(schedule_[next_].at))
                            : Clock::time_point::max();
        const Request q = wait(stop, at);
        if (q.what == 't') return {'u', schedule_[next_++].seconds};
        if (q.what != 'r' && q.what != 'n') return q;
        events_.note("asked to plug the line in: it is plugged in already");
    }
}

Plug::Request Plug::wait_unplugged(int stop, double seconds) {
    const auto back = seconds == Unplug::kUntilReplug
                          ? Clock::time_point::max()
                          : Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        const Request q = wait(stop, back);
        if (q.what == 't') return {'r', 0};
        if (q.what == 'r' || q.what == 'n' || q.what == 's') return q;
        events_.note("asked to unplug the line: it is unplugged already");
    }
}

// The unplugs of the schedule that fell while the line was away.
void Plug::pass_over_missed() {
    for (; next_ < schedule_.size() && schedule_[next_].at <= now(); ++next_) {
        char t[96];
        snprintf(t, sizeof t, "the unplug at %g s passed over: the line was unplugged then", schedule_[next_].at);
        events_.note(t);
    }
}

void Plug::power_up(const MakeDtu& make) {
    std::lock_guard<std::mutex> g(m_);
    if (dtu_) return;
    dtu_ = make(master_);
    dtu_->start();
}

bool Plug::serve(int stop, const MakeDtu& make) {
    power_up(make);
    for (;;) {
        Request q = wait_plugged(stop);
        size_t dropped = 0;
        if (q.what != 's') hold_writes();
        {
            std::lock_guard<std::mutex> g(m_);
            dtu_->stop();
            dropped = dtu_->queued();
            dtu_.reset();
        }
        if (q.what == 's') return true;
        const std::string gone = device_;
        const size_t unread = unread_in_terminal();
        take_away();
        events_.unplugged(gone, q.seconds, dropped, unread);
        const char back = wait_unplugged(stop, q.seconds).what;
        if (back == 's') return true;
        if (!plug_in(back == 'n')) return false;
        power_up(make);
        events_.replugged(device_);
        pass_over_missed();
    }
}

}  // namespace zeldtu::tools
