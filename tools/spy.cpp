// SPDX-License-Identifier: MIT
// zeldtu-spy: a tap between an application and a DTU.  It opens the DTU's
// serial device as the library does, offers the application a new
// pseudo-terminal in its place, relays every byte both ways unchanged, and
// writes a timeline of what went over the line: every frame decoded, and
// every fault by name.  With --pcap it also writes a capture of the line.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture.hpp"
#include "common/cli.hpp"
#include "common/line_outlet.hpp"
#include "common/stable_link.hpp"
#include "port/port.hpp"
#include "spy/relay.hpp"
#include "spy/tap_events.hpp"
#include "spy/timeline.hpp"

namespace {

const char kUsage[] =
    "usage: zeldtu-spy [options] DTU-DEVICE\n"
    "Taps the line between an application and the DTU on DTU-DEVICE.  Opens a\n"
    "pseudo-terminal for the application to use instead of the device (its path\n"
    "is the first line of output), relays every byte both ways unchanged, and\n"
    "writes a timeline of the frames and faults it sees.  On SIGINT or SIGTERM\n"
    "it writes a summary and exits 0.  When the DTU's device goes away it hangs\n"
    "up the application's terminal, waits for the device to come back and offers\n"
    "a new terminal (its path the next line of output).\n"
    "\n"
    "  --link PATH       keep a symbolic link at PATH to the application's terminal,\n"
    "                    the same across a replug\n"
    "  --log FILE        write the timeline to FILE instead of standard error\n"
    "  --raw             also show every chunk relayed, in hex\n"
    "  --events FD|FILE  also write the frames, the faults and what happens to the\n"
    "                    line as events, one JSON object a line, to the\n"
    "                    descriptor FD or to FILE (zeldtu-spy(1) gives them)\n"
    "  --pcap FILE       also write a capture of the line to FILE (- for standard\n"
    "                    output, flushed after every record; the terminal's path\n"
    "                    then goes to standard error) for Wireshark, whose\n"
    "                    dissector is share/zeldtu/wireshark/zeldtu.lua; a capture\n"
    "                    that cannot be written ends, said, the relay goes on,\n"
    "                    and the spy exits 1 at the end\n"
    "  --die-with-parent stop (as on SIGTERM) when the process that started it dies\n"
    "  --help            this text\n"
    "\n"
    "Faults named on the timeline: stray bytes (outside any frame), bad check\n"
    "byte, rejected command, cut short (the line quiet mid-frame), probe\n"
    "unanswered (within a second), faster than the wire (the application\n"
    "writing more than the line carries), empty data frames (a run of them),\n"
    "serial errors (the device's kernel counters rose).\n";

struct Settings {
    const char* log = nullptr;
    const char* link = nullptr;
    bool raw = false;
    const char* pcap = nullptr;
    const char* events = nullptr;
    const char* device = nullptr;
    bool die_with_parent = false;
};

[[noreturn]] void usage_error(const char* why) {
    fprintf(stderr, "zeldtu-spy: %s\n%s", why, kUsage);
    exit(2);
}

Settings parse(int argc, char** argv) {
    Settings s;
    static const option longs[] = {{"log", required_argument, nullptr, 'l'},
                                   {"link", required_argument, nullptr, 'k'},
                                   {"raw", no_argument, nullptr, 'r'},
                                   {"events", required_argument, nullptr, 'v'},
                                   {"pcap", required_argument, nullptr, 'p'},
                                   {"die-with-parent", no_argument, nullptr, 'P'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c = 0; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        switch (c) {
            case 'l': s.log = optarg; break;
            case 'k': s.link = optarg; break;
            case 'r': s.raw = true; break;
            case 'v': s.events = optarg; break;
            case 'p': s.pcap = optarg; break;
            case 'P': s.die_with_parent = true; break;
            case 'h': fputs(kUsage, stdout); exit(0);
            default: usage_error("unknown option or missing value");
        }
    }
    if (argc - optind != 1) usage_error("one DTU-DEVICE is needed");
    if (const char* none = zeldtu::tools::captures_missing(); none != nullptr && s.pcap != nullptr) {
        fprintf(stderr, "zeldtu-spy: --pcap: %s\n", none);
        exit(2);
    }
    s.device = argv[optind];
    return s;
}

// Opens the capture of --pcap; null without one.  False (said) when it
// cannot be written.
bool open_capture(const Settings& s, std::unique_ptr<zeldtu::tools::CaptureWriter>& capture) {
    if (s.pcap == nullptr) return true;
    std::string why;
    capture = zeldtu::tools::CaptureWriter::open(s.pcap, why);
    if (capture) return true;
    fprintf(stderr, "zeldtu-spy: capture %s\n", why.c_str());
    return false;
}

// A pseudo-terminal named as itself never comes back: once it is gone its
// number is free for any new one, which would be another's line.  A link to
// one (zeldtu-sim --link) and a real device's name do.  Judged while the
// device is there.
bool comes_back(const char* device) {
    struct stat st {};
    if (lstat(device, &st) != 0 || S_ISLNK(st.st_mode)) return true;
    constexpr unsigned kPtySlaveFirst = 136, kPtySlaveLast = 143;  // Unix98 pseudo-terminals
    return !(S_ISCHR(st.st_mode) && major(st.st_rdev) >= kPtySlaveFirst && major(st.st_rdev) <= kPtySlaveLast);
}

// The application's side: a new pseudo-terminal, its path said (and linked),
// and hung up when the DTU's device goes, as the unplug would have.  Its
// terminal side is kept open too, so that the line stays up between
// applications.
class AppTerminal {
public:
    AppTerminal(const char* link, FILE* say_to) : link_(link != nullptr ? link : ""), say_to_(say_to) {}
    ~AppTerminal() { hang_up(); }

    bool open() {
        fd_ = zeldtu::tools::new_terminal("zeldtu-spy", &keep_, &name_);
        if (fd_ < 0) return false;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        std::string why;
        if (!link_.point_to(name_, why)) {
            fprintf(stderr, "zeldtu-spy: --link %s\n", why.c_str());
            return false;
        }
        // Said once the link is there.
        zeldtu::tools::say_path(say_to_, name_);
        return true;
    }
    // The link goes first (see StableLink::remove).
    void hang_up() {
        link_.remove();
        for (int* fd : {&fd_, &keep_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Bytes passed on to the application's terminal that it has not read.
    size_t unread() const {
        int n = 0;
        return keep_ >= 0 && ioctl(keep_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Takes what the application wrote that the tap has not read (it can go
    // nowhere); how many bytes that was.
    size_t take_unrelayed() const {
        size_t n = 0;
        uint8_t buf[4096];
        for (ssize_t r; fd_ >= 0 && ((r = read(fd_, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR));) {
            if (r > 0) n += static_cast<size_t>(r);
        }
        return n;
    }

private:
    zeldtu::tools::StableLink link_;
    FILE* say_to_;
    int fd_ = -1, keep_ = -1;
    std::string name_;
};

// Waits for the DTU's device to come back, looking a few times a second,
// and opens it as the library does: -1 once stopped.
int wait_for_device(const char* device, int stop) {
    constexpr int kLookMs = 250;
    for (;;) {
        if (access(device, R_OK | W_OK) == 0) {
            const int fd = zeldtu::open_port(device);
            if (fd >= 0) return fd;
        }
        pollfd p{stop, POLLIN, 0};
        if (poll(&p, 1, kLookMs) > 0) return -1;
    }
}

// The tap from the first terminal to the end: relays until stopped or the
// line is gone for good, riding out the DTU's device going away.
class Session {
public:
    using Relay = zeldtu::tools::Relay;
    // The most a stop waits for the capture's reader: with the relay's
    // drain and the timeline's own wait, a stop ends within a second
    // whatever the readers do.
    static constexpr std::chrono::milliseconds kCaptureAtStop{200};
    Session(const Settings& s, int dtu, int stop, zeldtu::tools::LineOutlet& out, zeldtu::tools::Timeline::Clock::time_point start,
            FILE* say_to, zeldtu::tools::CaptureWriter* capture, zeldtu::tools::TapEvents* events)
        : s_(s), dtu_(dtu), stop_(stop), capture_(capture), timeline_(out, s.raw, capture, start), app_(s.link, say_to),
          ends_(capture != nullptr ? capture->failed_fd() : -1), waits_for_device_(comes_back(s.device)) {
        timeline_.set_events(events);
    }

    // 0 only for a stop asked for while the line was up, with all of the
    // capture written.
    int run() {
        if (!app_.open()) return 1;
        timeline_.started(s_.device, app_.name(), s_.link != nullptr ? s_.link : "");
        bool line_up = false;
        while (relay_until_gone(line_up) && ride_out()) {
        }
        std::string why;
        const bool captured = capture_ == nullptr || (ends_ >= 0 && capture_->finish(why, kCaptureAtStop));
        if (!captured && ends_ >= 0) fprintf(stderr, "zeldtu-spy: capture %s: %s\n", s_.pcap, why.c_str());
        return line_up && captured ? 0 : 1;
    }

private:
    // Whatever ended the relay, what was read is told, and passed on at a
    // stop.  True when the DTU's device went and is waited for; else the
    // summary is written, with line_up set for a stop asked for.
    bool relay_until_gone(bool& line_up) {
        timeline_.watch_counters(dtu_);
        Relay relay(app_.fd(), dtu_, timeline_);
        Relay::Outcome outcome;
        while ((outcome = relay.run(stop_, ends_)) == Relay::Outcome::ended) capture_ended();
        line_up = outcome == Relay::Outcome::stopped;
        const bool dtu_gone = !line_up && relay.gone() == zeldtu::tools::Side::dtu;
        if (dtu_gone) {
            hang_up_with_dtu();
        } else {
            relay.drain();
        }
        const size_t left_to_dtu = relay.queued(zeldtu::tools::kToDtu), left_to_app = relay.queued(zeldtu::tools::kToApp);
        if (dtu_gone && waits_for_device_) {
            timeline_.broken_off(left_to_dtu, left_to_app);
            return true;
        }
        if (dtu_gone) {
            timeline_.note(std::string(s_.device) + " is a pseudo-terminal named as itself: it does not come back");
        }
        // The terminal goes with the tap.
        if (const size_t unread = line_up ? app_.unread() : 0) {
            timeline_.note(std::to_string(unread) + " bytes passed on were still unread in the application's terminal at the stop");
        }
        timeline_.finish(left_to_dtu, left_to_app);
        return false;
    }

    // The DTU's device has gone: the application's terminal hangs up at
    // once, as it would have without the tap, so that the application
    // writes nothing more that cannot reach the DTU.  What it had not read,
    // and what it wrote that the tap had not read (the tap's own queues are
    // told by broken_off), are said.
    void hang_up_with_dtu() {
        const size_t unread = app_.unread();
        const size_t unrelayed = app_.take_unrelayed();
        app_.hang_up();
        timeline_.hung_up(s_.device, waits_for_device_, unread, unrelayed);
    }

    // The DTU's device has gone, the application's terminal hung up: the
    // device is waited for and a new terminal offered.  False (the summary
    // written) when stopped meanwhile.
    bool ride_out() {
        close(dtu_);
        dtu_ = wait_for_device(s_.device, stop_);
        if (dtu_ < 0 || !app_.open()) {
            timeline_.finish(0, 0);
            return false;
        }
        timeline_.back(s_.device, app_.name());
        return true;
    }

    // Said at once, here and on the timeline; the relay goes on without it.
    void capture_ended() {
        const std::string why = capture_->failure();
        fprintf(stderr, "zeldtu-spy: capture %s: %s\n", s_.pcap, why.c_str());
        fprintf(stderr, "zeldtu-spy: the capture has ended; the relay goes on without it\n");
        timeline_.note("the capture has ended (" + why + "); the relay goes on without it");
        ends_ = -1;
    }

    const Settings& s_;
    int dtu_;
    const int stop_;
    zeldtu::tools::CaptureWriter* capture_;
    zeldtu::tools::Timeline timeline_;
    AppTerminal app_;
    int ends_;  // the capture's failure, until told
    const bool waits_for_device_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!zeldtu::tools::ensure_std_descriptors()) return 1;
    const Settings s = parse(argc, argv);
    if (s.die_with_parent && !zeldtu::tools::die_with_parent("zeldtu-spy")) return 1;
    const int out = s.log != nullptr ? open(s.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : STDERR_FILENO;
    if (out < 0) {
        fprintf(stderr, "zeldtu-spy: %s: %s\n", s.log, strerror(errno));
        return 1;
    }
    const auto start = zeldtu::tools::Timeline::Clock::now();
    zeldtu::tools::LineOutlet timeline(out, s.log != nullptr,
                                       [start](uint64_t n) { return zeldtu::tools::Timeline::dropped_line(start, n); });
    std::unique_ptr<zeldtu::tools::CaptureWriter> capture;
    if (!open_capture(s, capture)) return 1;
    std::optional<zeldtu::tools::TapEvents> events;
    if (s.events != nullptr) {
        const int fd = zeldtu::tools::open_fd_or_file("zeldtu-spy", "--events", s.events, true);
        if (fd < 0) return 2;
        events.emplace(fd, start);
    }
    const int stop = zeldtu::tools::stop_signal_fd();
    if (stop < 0) return 1;
    if (!zeldtu::tools::device_opens("zeldtu-spy", s.device)) return 1;
    const int dtu = zeldtu::open_port(s.device);  // as the library opens it
    if (dtu < 0) {
        fprintf(stderr, "zeldtu-spy: %s: the port could not be set up\n", s.device);
        return 1;
    }
    // Standard output may carry the capture.
    const bool capture_out = s.pcap != nullptr && std::string(s.pcap) == "-";
    return Session(s, dtu, stop, timeline, start, capture_out ? stderr : stdout, capture.get(), events ? &*events : nullptr).run();
}
