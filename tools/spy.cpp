// zeldtu-spy: a tap between an application and a DTU.  It opens the DTU's
// serial device as the library does, offers the application a new
// pseudo-terminal in its place, relays every byte both ways unchanged, and
// writes a timeline of what went over the line: every frame decoded, and
// every fault by name.  With --pcap it also writes a capture of the line.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "common/describe.hpp"
#include "common/tap.hpp"
#if ZELDTU_CAPTURE
#include "common/capture.hpp"
#endif
#include "link/frame.hpp"
#include "link/pace.hpp"
#include "port/startup.hpp"
#include "port/port.hpp"

namespace {

using zeldtu::tools::Bytes;
using zeldtu::tools::Side;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const char kUsage[] =
    "usage: zeldtu-spy [options] DTU-DEVICE\n"
    "Taps the line between an application and the DTU on DTU-DEVICE.  Opens a\n"
    "pseudo-terminal for the application to use instead of the device (its path\n"
    "is the first line of output), relays every byte both ways unchanged, and\n"
    "writes a timeline of the frames and faults it sees.  On SIGINT or SIGTERM\n"
    "it writes a summary and exits 0.\n"
    "\n"
    "  --log FILE        write the timeline to FILE instead of standard error\n"
    "  --raw             also show every chunk relayed, in hex\n"
    "  --pcap FILE       also write a capture of the line to FILE (- for standard\n"
    "                    output, flushed after every record; the terminal's path\n"
    "                    then goes to standard error) for Wireshark, whose\n"
    "                    dissector is share/zeldtu/wireshark/zeldtu.lua; a capture\n"
    "                    that cannot be written ends the spy with status 1\n"
    "  --help            this text\n"
    "\n"
    "Faults named on the timeline: stray bytes (outside any frame), bad check\n"
    "byte, rejected command, cut short (the line quiet mid-frame), probe\n"
    "unanswered (within a second), faster than the wire (the application\n"
    "writing more than the line carries), empty data frames (a run of them).\n";

struct Settings {
    const char* log = nullptr;
    bool raw = false;
    const char* pcap = nullptr;
    const char* device = nullptr;
};

[[noreturn]] void usage_error(const char* why) {
    fprintf(stderr, "zeldtu-spy: %s\n%s", why, kUsage);
    exit(2);
}

Settings parse(int argc, char** argv) {
    Settings s;
    static const option longs[] = {{"log", required_argument, nullptr, 'l'},
                                   {"raw", no_argument, nullptr, 'r'},
                                   {"pcap", required_argument, nullptr, 'p'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c = 0; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        switch (c) {
            case 'l': s.log = optarg; break;
            case 'r': s.raw = true; break;
            case 'p': s.pcap = optarg; break;
            case 'h': fputs(kUsage, stdout); exit(0);
            default: usage_error("unknown option or missing value");
        }
    }
    if (argc - optind != 1) usage_error("one DTU-DEVICE is needed");
#if !ZELDTU_CAPTURE
    if (s.pcap != nullptr) {
        fprintf(stderr, "zeldtu-spy: --pcap: this build has no captures (built without libpcap)\n");
        exit(2);
    }
#endif
    s.device = argv[optind];
    return s;
}

// The start-up reads one byte of the answer.
bool is_answer(std::span<const uint8_t> p) { return !p.empty() && zeldtu::startup::is_answer(p[0]); }

// What the line carries in one piece's time: the writer's pace.
using zeldtu::kPiece;
constexpr auto kPieceTime = microseconds(zeldtu::wire_us(kPiece));
// How late the tap may read bytes that the application wrote: bytes read
// together may have been written this much earlier.  A tap kept from running
// for longer than this takes a paced writer for a fast one.
constexpr auto kReadLatency = milliseconds(20);

// One end of the tapped line: which side is there, and what a hang-up (EIO,
// POLLHUP) means at it.  The application's terminal reports one while no
// application holds it open, which is waited out (the next one opens it);
// the DTU's device reports one when it is gone.
struct End {
    Side side;
    bool hang_up_waits;
};
constexpr End kAppEnd{Side::host, true};
constexpr End kDtuEnd{Side::dtu, false};

// One direction of the line, from one end to the other.
struct Way {
    const char* label;
    End from, to;
    // What the host writes (to the DTU) is held to the wire's pace and
    // carries the probes; what goes to the host carries the answers.
    constexpr bool host_writes() const { return to.side == Side::dtu; }
};
constexpr Way kToDtu{"app>dtu", kAppEnd, kDtuEnd};
constexpr Way kToApp{"dtu>app", kDtuEnd, kAppEnd};

struct Direction {
    explicit Direction(const Way& way) : way(way), parser(way.to.side) {}
    const Way& way;
    zeldtu::tools::TapParser parser;
    int from = -1, to = -1;
    Bytes queue;  // read from `from`, not yet taken by `to`
    Clock::time_point last_byte{};
    timeval read_at{};  // last_byte on the wall clock, for the capture
    long bytes = 0;
    std::array<long, 256> frames{};
    int empty_run = 0;
};

#if ZELDTU_CAPTURE
using Capture = zeldtu::tools::CaptureWriter;
#else
struct Capture {};  // a build without libpcap writes none
#endif

class Spy {
public:
    Spy(const Settings& s, FILE* out, std::unique_ptr<Capture> capture)
        : s_(s), out_(out), capture_(std::move(capture)) {}
    int run(int app, int dtu, int stop);

private:
    // What the recogniser of one direction tells, for that direction.
    struct Events final : zeldtu::tools::TapHandler {
        Events(Spy& spy, Direction& d) : spy(spy), d(d) {}
        void frame(zeldtu::tools::FrameBytes f) override {
            spy.on_frame(d, f.cmd(), f.payload());
            spy.capture(d, f.bytes);
        }
        void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override {
            spy.on_fault(d, name, detail);
            spy.capture(d, bytes);
        }
        Spy& spy;
        Direction& d;
    };

    void log(const Direction& d, const std::string& what);
    void on_frame(Direction& d, uint8_t cmd, std::span<const uint8_t> payload);
    void on_fault(const Direction& d, const char* name, const std::string& detail);
    void end_empty_run(Direction& d);
    void capture(const Direction& d, std::span<const uint8_t> bytes);
    bool capture_failed(Clock::time_point now);
    bool finish_capture();
    void flush_parsers();
    void drain();
    void end_session();
    bool relay_in(Direction& d);
    bool relay_out(Direction& d);
    void check_pace(Direction& d, size_t n, Clock::time_point now);
    bool side_quiet(const Direction& d, Clock::time_point now) const;
    static bool awaits_quiet(const Direction& d) { return d.parser.mid_frame() || d.empty_run > 0; }
    void check_timers(Clock::time_point now);
    int poll_timeout(Clock::time_point now) const;
    int capture_failed_fd() const;
    void summary();

    static constexpr size_t kQueueMax = 65536;  // beyond it the source is held back
    static constexpr milliseconds kDrainTime{200};  // for what is queued when the tap stops
    const Settings& s_;
    FILE* out_;
    const Clock::time_point start_ = Clock::now();
    Direction to_dtu_{kToDtu}, to_app_{kToApp};
    std::vector<Clock::time_point> probes_;  // when each unanswered probe is due its answer
    Clock::time_point wire_busy_until_{};    // the application's bytes at wire speed
    Clock::time_point last_app_read_{};
    bool too_fast_ = false;
    std::map<std::string, long> faults_;
    std::unique_ptr<Capture> capture_;  // null without --pcap
};

void Spy::log(const Direction& d, const std::string& what) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    fprintf(out_, "%10.3f %s %s\n", ms, d.way.label, what.c_str());
}

void Spy::on_fault(const Direction& d, const char* name, const std::string& detail) {
    ++faults_[name];
    log(d, std::string("FAULT ") + name + ": " + detail);
}

// Each frame, and each fault's bytes, is a record: the records of a
// direction join to the bytes relayed that way.
void Spy::capture(const Direction& d, std::span<const uint8_t> bytes) {
#if ZELDTU_CAPTURE
    if (capture_ && !bytes.empty()) capture_->add(d.way.to.side, bytes, d.read_at);
#else
    (void)d;
    (void)bytes;
#endif
}

// A capture that cannot be written is said, and ends the tap.
bool Spy::capture_failed(Clock::time_point now) {
#if ZELDTU_CAPTURE
    if (!capture_) return false;
    const std::string why = capture_->failure(now);
    if (why.empty()) return false;
    fprintf(stderr, "zeldtu-spy: capture %s: %s\n", s_.pcap, why.c_str());
    return true;
#else
    (void)now;
    return false;
#endif
}

bool Spy::finish_capture() {
#if ZELDTU_CAPTURE
    std::string why;
    if (!capture_ || capture_->finish(why)) return true;
    fprintf(stderr, "zeldtu-spy: capture %s: %s\n", s_.pcap, why.c_str());
    return false;
#else
    return true;
#endif
}

// At the end, what the recognisers still hold is told (and captured) too.
// What was read is relayed before the tap goes, as far as the ends take it
// within a moment: the capture then holds no byte that did not reach its end.
void Spy::drain() {
    const auto until = Clock::now() + kDrainTime;
    for (;;) {
        pollfd p[2];
        Direction* d[2];
        nfds_t n = 0;
        for (Direction* x : {&to_dtu_, &to_app_}) {
            if (x->queue.empty()) continue;
            p[n] = {x->to, POLLOUT, 0};
            d[n++] = x;
        }
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
        if (n == 0 || left <= 0) return;
        const int r = poll(p, n, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return;
        for (nfds_t i = 0; i < n && r > 0; ++i) {
            // An end that is gone fails the write, which ends the wait.
            if ((p[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !relay_out(*d[i])) return;
        }
    }
}

void Spy::flush_parsers() {
    for (Direction* d : {&to_dtu_, &to_app_}) {
        Events events(*this, *d);
        d->parser.quiet(events);
        end_empty_run(*d);
    }
}

void Spy::end_empty_run(Direction& d) {
    if (d.empty_run >= 2) on_fault(d, zeldtu::tools::fault::kEmptyRun, "a run of " + std::to_string(d.empty_run));
    d.empty_run = 0;
}

void Spy::on_frame(Direction& d, uint8_t cmd, std::span<const uint8_t> payload) {
    ++d.frames[cmd];
    const bool empty_data = cmd == DTU_CMD_DATA && payload.empty();
    if (!empty_data) end_empty_run(d);
    log(d, zeldtu::tools::describe(cmd, payload));
    if (empty_data) ++d.empty_run;
    if (d.way.host_writes() && cmd == DTU_CMD_PROBE) probes_.push_back(Clock::now() + std::chrono::seconds(1));
    if (!d.way.host_writes() && is_answer(payload)) probes_.clear();
}

// Bytes the application writes go out on the line at wire speed at best; a
// backlog beyond two pieces means it writes faster than the wire carries.
void Spy::check_pace(Direction& d, size_t n, Clock::time_point now) {
    Clock::time_point from = std::max(wire_busy_until_, now - kReadLatency);
    from = std::max(from, last_app_read_);
    last_app_read_ = now;
    wire_busy_until_ = from + kPieceTime * static_cast<long>(n) / kPiece;
    const auto ahead = wire_busy_until_ - now;
    if (ahead <= Clock::duration::zero()) too_fast_ = false;
    if (ahead > microseconds(zeldtu::kMostAheadUs) && !too_fast_) {
        too_fast_ = true;
        const long bytes_ahead = static_cast<long>(ahead / (kPieceTime / kPiece));
        on_fault(d, zeldtu::tools::fault::kTooFast, std::to_string(bytes_ahead) + " bytes ahead of the wire");
    }
}

bool Spy::relay_in(Direction& d) {
    if (d.queue.size() >= kQueueMax) return true;
    uint8_t buf[4096];
    const ssize_t n = read(d.from, buf, std::min(sizeof buf, kQueueMax - d.queue.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0 && errno == EIO && d.way.from.hang_up_waits) return true;
    if (n <= 0) {
        log(d, std::string("the line is gone: ") + (n == 0 ? "end of file" : strerror(errno)));
        return false;
    }
    const std::span<const uint8_t> got(buf, static_cast<size_t>(n));
    const auto now = Clock::now();
    d.last_byte = now;
    gettimeofday(&d.read_at, nullptr);
    d.bytes += n;
    if (s_.raw) log(d, "raw " + zeldtu::tools::hex_bytes(got));
    if (d.way.host_writes()) check_pace(d, got.size(), now);
    d.queue.insert(d.queue.end(), got.begin(), got.end());
    Events events(*this, d);
    d.parser.feed(got, events);
    return true;
}

bool Spy::relay_out(Direction& d) {
    if (d.queue.empty()) return true;
    const ssize_t w = write(d.to, d.queue.data(), d.queue.size());
    if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) return true;
        if (errno == EIO && d.way.to.hang_up_waits) return true;
        log(d, std::string("cannot relay: ") + strerror(errno));
        return false;
    }
    d.queue.erase(d.queue.begin(), d.queue.begin() + w);
    return true;
}

// A side has been quiet once the quiet time has passed since the last bytes
// read from it and its port, looked at now, has none waiting.  Judged by the
// time since our own reads alone, a side that is not read (its queue full,
// the other end not taking) or a tap kept off the CPU would cut short frames
// whose bytes came on time and are waiting for it.
bool Spy::side_quiet(const Direction& d, Clock::time_point now) const {
    if (now - d.last_byte < zeldtu::tools::kQuietTime || d.queue.size() >= kQueueMax) return false;
    int waiting = 0;
    return ioctl(d.from, FIONREAD, &waiting) != 0 || waiting == 0;
}

void Spy::check_timers(Clock::time_point now) {
    for (Direction* d : {&to_dtu_, &to_app_}) {
        // A side with nothing that its quiet would end is not looked at: no
        // port query for it on every turn of the relay.
        if (!awaits_quiet(*d) || !side_quiet(*d, now)) continue;
        Events events(*this, *d);
        d->parser.quiet(events);
        end_empty_run(*d);
    }
    while (!probes_.empty() && probes_.front() <= now) {
        probes_.erase(probes_.begin());
        on_fault(to_app_, zeldtu::tools::fault::kUnanswered, "no answer within a second");
    }
}

int Spy::poll_timeout(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    for (const Direction* d : {&to_dtu_, &to_app_}) {
        // A side not read meanwhile is judged once it is read again.
        if (d->queue.size() >= kQueueMax) continue;
        if (awaits_quiet(*d)) next = std::min(next, d->last_byte + zeldtu::tools::kQuietTime);
    }
    if (!probes_.empty()) next = std::min(next, probes_.front());
#if ZELDTU_CAPTURE
    if (capture_) next = std::min(next, capture_->deadline());
#endif
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<milliseconds>(next - now).count());
}

// Readable once the capture has failed; -1 (not polled) without one.
int Spy::capture_failed_fd() const {
#if ZELDTU_CAPTURE
    if (capture_) return capture_->failed_fd();
#endif
    return -1;
}

int Spy::run(int app, int dtu, int stop) {
    to_dtu_.from = to_app_.to = app;
    to_app_.from = to_dtu_.to = dtu;
    Direction* const ways[2] = {&to_dtu_, &to_app_};  // each reads the descriptor the other writes
    for (;;) {
        pollfd p[4];
        for (int i = 0; i < 2; ++i) {
            const Direction& in = *ways[i];
            const Direction& out = *ways[1 - i];
            p[i] = {in.from, static_cast<short>((in.queue.size() < kQueueMax ? POLLIN : 0) | (out.queue.empty() ? 0 : POLLOUT)), 0};
        }
        p[2] = {stop, POLLIN, 0};
        p[3] = {capture_failed_fd(), POLLIN, 0};
        const int r = poll(p, 4, poll_timeout(Clock::now()));
        if (r < 0 && errno != EINTR) return 1;
        if ((p[2].revents & POLLIN) != 0) break;
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & POLLOUT) != 0) ok = ok && relay_out(*ways[1 - i]);
        }
        bool hung_up = false;
        for (int i = 0; i < 2; ++i) {
            const short ev = p[i].revents;
            const bool waits = ways[i]->way.from.hang_up_waits;
            if ((ev & (POLLIN | POLLERR | (waits ? 0 : POLLHUP))) != 0) ok = ok && relay_in(*ways[i]);
            hung_up = hung_up || (waits && (ev & POLLHUP) != 0 && (ev & POLLIN) == 0);
        }
        // A hang-up that is waited out is reported until it ends: wait for
        // that instead of spinning on it.
        if (hung_up) poll(&p[2], 1, 10);
        check_timers(Clock::now());
        if (!ok) {
            // A line that went away mid-frame: the capture still ends with
            // the bytes of that frame, as the timeline does.
            end_session();
            finish_capture();
            return 1;
        }
        if (capture_failed(Clock::now())) {
            end_session();
            return 1;
        }
    }
    end_session();
    return finish_capture() ? 0 : 1;
}

// What was read is passed on and told, and the summary written.
void Spy::end_session() {
    drain();
    flush_parsers();
    summary();
}

void Spy::summary() {
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    fprintf(out_, "summary after %.1f s\n", s);
    for (const Direction* d : {&to_dtu_, &to_app_}) {
        long total = 0;
        std::string by;
        for (size_t cmd = 0; cmd < d->frames.size(); ++cmd) {
            if (d->frames[cmd] == 0) continue;
            total += d->frames[cmd];
            by += std::string(by.empty() ? "" : ", ") + zeldtu::tools::command_name(static_cast<uint8_t>(cmd)) + " " +
                  std::to_string(d->frames[cmd]);
        }
        fprintf(out_, "  %s: %ld frames%s%s%s, %ld bytes\n", d->way.label, total, by.empty() ? "" : " (", by.c_str(),
                by.empty() ? "" : ")", d->bytes);
    }
    std::string f;
    for (const auto& [name, n] : faults_) f += (f.empty() ? "" : ", ") + name + " " + std::to_string(n);
    fprintf(out_, "  faults: %s\n", f.empty() ? "none" : f.c_str());
    fflush(out_);
}

}  // namespace

int main(int argc, char** argv) {
    if (!zeldtu::tools::ensure_std_descriptors()) return 1;
    const Settings s = parse(argc, argv);
    FILE* out = stderr;
    if (s.log != nullptr && (out = fopen(s.log, "we")) == nullptr) {
        fprintf(stderr, "zeldtu-spy: %s: %s\n", s.log, strerror(errno));
        return 1;
    }
    setvbuf(out, nullptr, _IOLBF, 0);
    std::unique_ptr<Capture> capture;
#if ZELDTU_CAPTURE
    if (s.pcap != nullptr) {
        std::string why;
        capture = zeldtu::tools::CaptureWriter::open(s.pcap, why);
        if (!capture) {
            fprintf(stderr, "zeldtu-spy: capture %s\n", why.c_str());
            return 1;
        }
    }
#endif
    const int stop = zeldtu::tools::stop_signal_fd();
    if (stop < 0) return 1;
    if (!zeldtu::tools::device_opens("zeldtu-spy", s.device)) return 1;
    const int dtu = zeldtu::open_port(s.device);  // as the library opens it
    if (dtu < 0) {
        fprintf(stderr, "zeldtu-spy: %s: the port could not be set up\n", s.device);
        return 1;
    }
    // The application's side: its terminal is kept open so that the line
    // stays up between applications.
    int keep = -1;
    // Standard output may carry the capture.
    const bool capture_out = s.pcap != nullptr && std::string(s.pcap) == "-";
    const int app = zeldtu::tools::new_terminal("zeldtu-spy", &keep, capture_out ? stderr : stdout);
    if (app < 0) return 1;
    fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
    Spy spy(s, out, std::move(capture));
    return spy.run(app, dtu, stop);
}
