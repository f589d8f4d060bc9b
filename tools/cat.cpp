// SPDX-License-Identifier: MIT
// zeldtu-cat: the library from the shell.  Starts the DTU up, copies standard
// input to it as data and the data it sends back to standard output.
//
// It waits in one poll() on its input and the port and wakes only when there
// is something to do: input, data from the DTU, the next keep-alive, the end
// of the linger time, or, while a frame is half received, the receiver's quiet
// time.  It never stops reading the port for longer than one frame takes to
// send, and every failure is said on standard error with exit status 1.
// With --reconnect it rides out a line that goes away: it waits for the
// device to come back, starts up again and goes on with the input not yet
// sent; and it sends again a frame that a stall split on the line.  With
// --status it keeps the library's counters in a file for others to read.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cat_status.hpp"
#include "common/cli.hpp"
#include "common/describe.hpp"
#include "common/quiet.hpp"
#include "link/frame.hpp"
#include "port/startup.hpp"
#include "zeldtu.h"

namespace {

const char kUsage[] =
    "usage: zeldtu-cat [options] DEVICE\n"
    "Starts up the DTU on DEVICE, sends standard input to it as data and writes\n"
    "the data it sends back to standard output.\n"
    "\n"
    "  --baud N          serial speed for the DTU (default 115200)\n"
    "  --line 8N1        data bits (5-8), parity (N, O, E, S, M), stop bits (1, 2)\n"
    "  --flag N          the DTU's flag byte: 1 sets the line byte's bit 6 (default 0)\n"
    "  --word1 N         first configuration word, 0-65535 (default 0)\n"
    "  --word2 N         second configuration word, 0-65535 (default 0)\n"
    "  --init TEXT       text sent as data right after the configuration\n"
    "  --id N            send every piece of input as one frame led by the id byte N\n"
    "  --keepalive SECS  send a keep-alive every SECS seconds, 0 for none (default 30)\n"
    "  --linger SECS     after the end of input, exit once the line has been quiet\n"
    "                    this long (default 1)\n"
    "  --trace           describe every frame sent and every data frame received\n"
    "  --reconnect       when the line goes away, wait for DEVICE to come back, start\n"
    "                    up again and go on with the input not yet sent; send again\n"
    "                    a frame that a stall split on the line\n"
    "  --status FILE     keep the library's link counters in FILE as one JSON object,\n"
    "                    replaced whole once a second while they change, and at exit\n"
    "  --help            this text\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x.  Exit status: 0 when all input\n"
    "went out, 1 when the device cannot be used, a send was cut short, the line\n"
    "went away (without --reconnect) or standard output failed, 2 for bad options.\n";

struct Settings {
    int baud = 115200;
    dtu_line_format fmt = {0, 8, 1, 0};
    int flag = 0;
    int word1 = 0, word2 = 0;
    const char* init = nullptr;
    int id = -1;
    int keepalive_s = 30;
    int linger_s = 1;
    bool trace = false;
    bool reconnect = false;
    const char* status = nullptr;
    const char* device = nullptr;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void usage_error(const char* why) {
    fprintf(stderr, "zeldtu-cat: %s\n%s", why, kUsage);
    exit(2);
}

long number(const char* opt, const char* s, long lo, long hi) {
    long v = 0;
    if (!zeldtu::tools::parse_number(s, lo, hi, v)) {
        const std::string why = std::string("--") + opt + " takes a number from " + std::to_string(lo) + " to " +
                                std::to_string(hi);
        usage_error(why.c_str());
    }
    return v;
}

Settings parse(int argc, char** argv) {
    Settings s;
    static const option longs[] = {
        {"baud", required_argument, nullptr, 'b'},  {"line", required_argument, nullptr, 'l'},
        {"flag", required_argument, nullptr, 'f'},  {"word1", required_argument, nullptr, '1'},
        {"word2", required_argument, nullptr, '2'}, {"init", required_argument, nullptr, 'i'},
        {"id", required_argument, nullptr, 'I'},    {"keepalive", required_argument, nullptr, 'k'},
        {"linger", required_argument, nullptr, 'L'}, {"trace", no_argument, nullptr, 't'},
        {"reconnect", no_argument, nullptr, 'r'},   {"status", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c = 0; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        switch (c) {
            case 'b': s.baud = static_cast<int>(number("baud", optarg, 1, 0xFFFFFF)); break;
            case 'l': {
                int bits = 0, parity = 0, stop = 0;
                if (!zeldtu::tools::parse_line(optarg, bits, parity, stop)) usage_error("--line takes the form 8N1");
                s.fmt = {static_cast<uint8_t>(parity), static_cast<uint8_t>(bits), static_cast<uint8_t>(stop), 0};
                break;
            }
            case 'f': s.flag = static_cast<int>(number("flag", optarg, 0, 255)); break;
            case '1': s.word1 = static_cast<int>(number("word1", optarg, 0, 65535)); break;
            case '2': s.word2 = static_cast<int>(number("word2", optarg, 0, 65535)); break;
            case 'i': s.init = optarg; break;
            case 'I': s.id = static_cast<int>(number("id", optarg, 0, 255)); break;
            case 'k': s.keepalive_s = static_cast<int>(number("keepalive", optarg, 0, 86400)); break;
            case 'L': s.linger_s = static_cast<int>(number("linger", optarg, 0, 86400)); break;
            case 't': s.trace = true; break;
            case 'r': s.reconnect = true; break;
            case 's': s.status = optarg; break;
            case 'h': fputs(kUsage, stdout); exit(0);
            default: usage_error("unknown option or missing value");
        }
    }
    if (argc - optind != 1) usage_error("one DEVICE is needed");
    s.device = argv[optind];
    return s;
}

void trace(const Settings& s, const char* dir, uint8_t cmd, const uint8_t* p, size_t n) {
    if (!s.trace) return;
    fprintf(stderr, "cat: %s %s\n", dir, zeldtu::tools::describe(cmd, {p, n}).c_str());
}

void on_interrupt(int) {
    static const char nl[] = "\n";
    ssize_t r = write(2, nl, 1);
    (void)r;
    zeldtu::cat::status_at_exit();
    _exit(130);
}

// Ends as SIGTERM would have, with the status written.
void on_terminate(int sig) {
    zeldtu::cat::status_at_exit();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The start-up has no time limit and the library says nothing while it
// runs, so this follows the cadence the handshake keeps (port/startup.hpp):
// a restart and 2 s, then a probe a second, twelve to a cycle of 13 s.  On a
// terminal the line is kept up to date in place from the first second on;
// elsewhere a line a second is written once the start-up takes longer than
// it does against a prompt DTU (3 s to 4 s).
class StartupProgress {
public:
    explicit StartupProgress(bool tty) : tty_(tty), thread_([this] { run(); }) {}
    ~StartupProgress() {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (!printed_) return;
        const long s = static_cast<long>(std::chrono::duration<double>(Clock::now() - start_).count());
        fprintf(stderr, tty_ ? "\rzeldtu-cat: started up in %ld s\033[K\n" : "zeldtu-cat: started up in %ld s\n", s);
    }
    StartupProgress(const StartupProgress&) = delete;
    StartupProgress& operator=(const StartupProgress&) = delete;

    static std::string describe(int elapsed_s) {
        using namespace zeldtu::startup;
        constexpr int kCycle = static_cast<int>(kCycleSeconds), kSettle = static_cast<int>(kRestartSettleSeconds);
        constexpr int kTryGap = static_cast<int>(kAnswerWaitSeconds);
        const int cycle = elapsed_s / kCycle, at = elapsed_s % kCycle;
        std::string s = "zeldtu-cat: start-up " + std::to_string(elapsed_s) + " s: ";
        if (at < kSettle) {
            s += "restart sent, the DTU is given " + std::to_string(kSettle) + " s";
        } else {
            const int tries = std::min((at - kSettle) / kTryGap + 1, kTriesPerCycle);
            s += "probe " + std::to_string(tries) + " of " + std::to_string(kTriesPerCycle) + " sent, no answer yet";
        }
        if (cycle > 0) s += " (cycle " + std::to_string(cycle + 1) + ")";
        return s;
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(m_);
        for (int s = 1;; ++s) {
            if (cv_.wait_until(g, start_ + std::chrono::seconds(s), [this] { return done_; })) return;
            if (!tty_ && s <= static_cast<int>(zeldtu::startup::kPromptSeconds)) continue;
            const std::string line = describe(s);
            if (tty_) {
                fprintf(stderr, "\r%s\033[K", line.c_str());
            } else {
                fprintf(stderr, "%s\n", line.c_str());
            }
            printed_ = true;
        }
    }
    const bool tty_;
    const Clock::time_point start_ = Clock::now();
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool printed_ = false;
    std::thread thread_;
};

int ms_until(Clock::time_point now, Clock::time_point t) {
    if (t <= now) return 0;
    return static_cast<int>(std::chrono::ceil<milliseconds>(t - now).count());
}

// Standard input on its way to the DTU.  What was read and has not gone out
// in whole frames waits here, across a reconnect.
struct Input {
    std::vector<uint8_t> pending;
    bool open = true;
    long sent = 0;  // bytes that went out in whole frames
};

// How a session with the DTU ended.
enum class End { done, failed, line_gone };

// What became of one frame.
enum class Sent { whole, split, held, gone };

// Whether the port says its line is gone: a look that asks for no event.
bool line_gone(int fd) {
    pollfd p{fd, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool port_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// The wire time of n bytes at the link speed.
Clock::duration wire_time(long n) { return std::chrono::microseconds(n * 10000000L / DTU_LINK_BAUD); }

// The library has a frame from the DTU begun.
bool mid_frame() { return proto_state != PROTO_SYNC || head_num != 0; }

// The port's quiet as of the start of a session.
zeldtu::tools::QuietLine started_quiet() {
    zeldtu::tools::QuietLine q;
    q.read_at(Clock::now());
    return q;
}

class Session {
public:
    Session(const Settings& s, int fd, Input& input) : s_(s), fd_(fd), in_(input) {}
    End run();

private:
    bool on_port(short revents);
    bool on_input();
    bool receive_all();
    bool send_pending();
    Sent send_frame_of(const uint8_t* p, int n);
    bool keep_alive(Clock::time_point now);
    int poll_timeout(Clock::time_point now) const;
    void give_line_a_moment_if_held_off(Clock::time_point due);
    bool failed(const char* what);
    bool cut_short();
    bool gone();

    const Settings& s_;
    const int fd_;
    Input& in_;
    End end_ = End::failed;
    Clock::time_point last_rx_ = Clock::now();    // data last received, or the end of input
    // When the port last had bytes for us, and the moment a held-off wait
    // gives the line (common/quiet.hpp).
    zeldtu::tools::QuietLine port_quiet_ = started_quiet();
    Clock::time_point last_dog_ = Clock::now();
};

bool Session::failed(const char* what) {
    fprintf(stderr, "zeldtu-cat: %s: %s\n", s_.device, what);
    end_ = End::failed;
    return false;
}

bool write_out(const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(1, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd q{1, POLLOUT, 0};
            poll(&q, 1, -1);
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Takes what the library has for us: it returns more than 0 while a call
// delivers data, and the descriptor tells when there is more.
bool Session::receive_all() {
    static uint8_t buf[4096];
    for (;;) {
        const int n = zeldtu_rceive_data(fd_, buf, sizeof buf);
        if (n <= 0) return true;
        last_rx_ = Clock::now();
        trace(s_, "<-", DTU_CMD_DATA, buf, static_cast<size_t>(n));
        if (!write_out(buf, static_cast<size_t>(n))) {
            fprintf(stderr, "zeldtu-cat: standard output: %s\n", strerror(errno));
            return false;
        }
    }
}

int bytes_waiting(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// A line that hung up: take what it still holds, frame by frame, then say so,
// with what of the input went out whole.
bool Session::gone() {
    for (int frames = 0; bytes_waiting(fd_) > 0 && frames < 100000; ++frames) {
        if (!receive_all()) return false;
    }
    fprintf(stderr, "zeldtu-cat: %s: the line has gone away: %ld bytes of input went out whole%s\n", s_.device,
            in_.sent, s_.reconnect ? "; the rest follows after the reconnect" : "");
    end_ = End::line_gone;
    return false;
}

bool Session::on_port(short revents) {
    if ((revents & POLLIN) != 0) port_quiet_.read_at(Clock::now());
    if (!receive_all()) return false;
    if ((revents & POLLNVAL) != 0) return failed("the port was closed");
    if ((revents & (POLLHUP | POLLERR)) == 0) return true;
    return gone();
}

// One frame, and what became of it.  The library counts a frame split by a
// stall of the sending thread as not gone out; the port then still takes
// bytes, where one the line's flow control held up does not.
Sent Session::send_frame_of(const uint8_t* p, int n) {
    const auto start = Clock::now();
    long frame_bytes = n + zeldtu::kHeaderSize;
    bool whole = false;
    if (s_.id >= 0) {
        ++frame_bytes;
        if (s_.trace) {
            std::vector<uint8_t> payload{static_cast<uint8_t>(s_.id)};
            payload.insert(payload.end(), p, p + n);
            trace(s_, "->", DTU_CMD_DATA, payload.data(), payload.size());
        }
        whole = zeldtu_send_withid(fd_, p, n, s_.id) == frame_bytes;
    } else {
        trace(s_, "->", DTU_CMD_DATA, p, static_cast<size_t>(n));
        whole = zeldtu_send_data(fd_, p, n) == n;
    }
    if (whole) return Sent::whole;
    if (line_gone(fd_)) return Sent::gone;
    if (!port_writable(fd_)) return Sent::held;
    const auto stall = std::max(Clock::now() - start - wire_time(frame_bytes), Clock::duration(milliseconds(DTU_QUIET_MS)));
    fprintf(stderr, "zeldtu-cat: %s: a frame was split on the line by a stall of %ld ms; the DTU will have dropped it%s\n",
            s_.device, static_cast<long>(std::chrono::duration_cast<milliseconds>(stall).count()),
            s_.reconnect ? "; sending it again" : "");
    return Sent::split;
}

bool Session::cut_short() {
    char why[160];
    snprintf(why, sizeof why, "a send was cut short: %ld bytes of input went out in whole frames, the rest did not",
             in_.sent);
    return failed(why);
}

// A frame at a time, reading the port between frames: a DTU that talks back
// while we send must not find us deaf.
bool Session::send_pending() {
    const size_t frame = s_.id >= 0 ? in_.pending.size() : static_cast<size_t>(zeldtu::kSendPiece);
    size_t off = 0;
    bool ok = true;
    while (ok && off < in_.pending.size()) {
        const int n = static_cast<int>(std::min(frame, in_.pending.size() - off));
        switch (send_frame_of(in_.pending.data() + off, n)) {
            case Sent::whole:
                off += static_cast<size_t>(n);
                in_.sent += n;
                break;
            case Sent::split:
                if (!s_.reconnect) ok = cut_short();
                break;
            case Sent::gone: ok = gone(); break;
            case Sent::held: ok = cut_short(); break;
        }
        if (ok && !receive_all()) ok = false;
    }
    in_.pending.erase(in_.pending.begin(), in_.pending.begin() + static_cast<long>(off));
    return ok;
}

bool Session::on_input() {
    // With --id each read is one frame: as much as one id frame holds.
    static uint8_t in[zeldtu::kMaxPayload - 1];
    const size_t chunk = s_.id >= 0 ? sizeof in : 4096;
    const ssize_t n = read(0, in, chunk);
    if (n > 0) {
        in_.pending.assign(in, in + n);
        return send_pending();
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0) {
        fprintf(stderr, "zeldtu-cat: standard input: %s\n", strerror(errno));
        return false;
    }
    in_.open = false;
    last_rx_ = Clock::now();  // the linger runs from the end of input at the earliest
    return true;
}

bool Session::keep_alive(Clock::time_point now) {
    if (s_.keepalive_s == 0 || now < last_dog_ + std::chrono::seconds(s_.keepalive_s)) return true;
    trace(s_, "->", DTU_CMD_DOG, nullptr, 0);
    last_dog_ = now;
    if (zeldtu_dog(fd_) == zeldtu::kHeaderSize) return true;
    if (line_gone(fd_)) return gone();
    return failed("the keep-alive did not go out");
}

int Session::poll_timeout(Clock::time_point now) const {
    int t = -1;
    auto until = [&](Clock::time_point at) {
        const int ms = ms_until(now, at);
        t = t < 0 ? ms : std::min(t, ms);
    };
    if (s_.keepalive_s > 0) until(last_dog_ + std::chrono::seconds(s_.keepalive_s));
    if (!in_.open) until(last_rx_ + std::chrono::seconds(s_.linger_s));
    // A frame half received is given up by the first call after the quiet
    // time that finds nothing: make that call.
    if (mid_frame()) until(port_quiet_.quiet_from() + milliseconds(1));
    if (const auto due = zeldtu::cat::status_due(); due != Clock::time_point::max()) until(due);
    return t;
}

// A wait held off in the middle of a frame from the DTU, past its quiet
// time: the machine kept the client from running, and on one machine the
// sender with it, so the line gets a moment more (common/quiet.hpp) before
// the call that gives the frame up.  Said, as a stall.
void Session::give_line_a_moment_if_held_off(Clock::time_point due) {
    if (!mid_frame()) return;
    const auto late = port_quiet_.give_a_moment_if_held_off(due, Clock::now());
    if (!late) return;
    fprintf(stderr,
            "zeldtu-cat: %s: the client woke %ld ms late in the middle of a frame it reads: the machine kept it from "
            "running, and the line has %ld ms more\n",
            s_.device, static_cast<long>(late->count()), static_cast<long>(zeldtu::tools::kMoment.count()));
}

End Session::run() {
    // Input left over from a session whose line went away goes first.
    if (!send_pending()) return end_;
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {in_.open ? 0 : -1, POLLIN, 0}};
        const auto asked = Clock::now();
        const int timeout = poll_timeout(asked);
        const int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "zeldtu-cat: poll: %s\n", strerror(errno));
            return End::failed;
        }
        if (timeout >= 0) give_line_a_moment_if_held_off(asked + milliseconds(timeout));
        if (r > 0 && p[0].revents != 0 && !on_port(p[0].revents)) return end_;
        // The quiet time (and any moment after it), if a frame was half received.
        if (r == 0 && (!mid_frame() || Clock::now() >= port_quiet_.quiet_from()) && !receive_all()) return end_;
        if (r > 0 && p[1].revents != 0 && !on_input()) return end_;
        const auto now = Clock::now();
        zeldtu::cat::status_tick(now);
        if (!keep_alive(now)) return end_;
        if (!in_.open && now >= last_rx_ + std::chrono::seconds(s_.linger_s)) return End::done;
    }
}

int start_up(const Settings& s) {
    StartupProgress progress(isatty(2) != 0);
    return zeldtu_create(s.baud, s.fmt, static_cast<uint8_t>(s.flag), static_cast<uint16_t>(s.word1),
                         static_cast<uint16_t>(s.word2), s.device, s.init);
}

void trace_start_up(const Settings& s) {
    trace(s, "->", DTU_CMD_CONFIG, param.cfg_frame + zeldtu::kHeaderSize, zeldtu::kConfigPayload);
    if (s.init != nullptr && s.init[0] != '\0') {
        trace(s, "->", DTU_CMD_DATA, reinterpret_cast<const uint8_t*>(s.init), strlen(s.init));
    }
}

// After the line went away: the device path is looked at four times a
// second until it can be opened for reading and writing again, and the wait
// is shown as the start-up is (in place on a terminal, elsewhere a line a
// second).
constexpr auto kDeviceLook = milliseconds(250);

void wait_for_device(const Settings& s) {
    const bool tty = isatty(2) != 0;
    fprintf(stderr, "zeldtu-cat: %s: waiting for the device to come back\n", s.device);
    const auto start = Clock::now();
    long shown = 0;
    while (access(s.device, R_OK | W_OK) != 0) {
        std::this_thread::sleep_for(kDeviceLook);
        const long waited = static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count());
        if (waited <= shown) continue;
        shown = waited;
        fprintf(stderr, tty ? "\rzeldtu-cat: %s: waiting for the device to come back: %ld s\033[K"
                            : "zeldtu-cat: %s: waiting for the device to come back: %ld s\n",
                s.device, waited);
    }
    const long waited = static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count());
    fprintf(stderr, tty ? "\rzeldtu-cat: %s: back after %ld s, starting up again\033[K\n"
                        : "zeldtu-cat: %s: back after %ld s, starting up again\n",
            s.device, waited);
}

// Start-ups and sessions until the input is through, or one fails; a line
// that goes away, during a start-up or after it, ends the run unless
// reconnecting.
int run(const Settings& s) {
    Input input;
    for (;;) {
        const int fd = start_up(s);
        End end = End::line_gone;
        if (fd < 0) {
            // The port opened a moment ago: the library gives up a start-up
            // only when the line goes away.
            fprintf(stderr, "zeldtu-cat: %s: the line went away during the start-up\n", s.device);
        } else {
            trace_start_up(s);
            end = Session(s, fd, input).run();
            zeldtu_destroy(fd);
        }
        if (end == End::done) return 0;
        if (end == End::failed || !s.reconnect) return 1;
        wait_for_device(s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!zeldtu::tools::ensure_std_descriptors()) return 1;
    const Settings s = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    if (s.status != nullptr && !zeldtu::cat::status_open(s.status)) {
        fprintf(stderr, "zeldtu-cat: --status %s: %s\n", s.status, strerror(errno));
        return 1;
    }
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_terminate);
    // The library itself only says -1.
    const int status = zeldtu::tools::device_opens("zeldtu-cat", s.device) ? run(s) : 1;
    zeldtu::cat::status_at_exit();
    return status;
}
