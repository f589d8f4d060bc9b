// SPDX-License-Identifier: MIT
// zeldtu-spy: a tap between an application and a DTU.  It opens the DTU's
// serial device as the library does, offers the application a new
// pseudo-terminal in its place, relays every byte both ways unchanged, and
// writes a timeline of what went over the line: every frame decoded, and
// every fault by name.  With --pcap it also writes a capture of the line.
// Here: its command line and what it opens; the tap itself is spy/session.
#include <fcntl.h>
#include <getopt.h>
#include <stdlib.h>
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
#include "port/port.hpp"
#include "spy/session.hpp"
#include "spy/tap_events.hpp"
#include "spy/timeline.hpp"

namespace {

// Sets up the tap and runs it. The options are parsed first; then the timeline, the capture, the
// event stream, the stop descriptor and the DTU's device are opened in that order, and a failure
// at any of them ends the program before the application is offered a terminal. What was opened is
// handed to one Session, and the result of its run() is the exit status. Mistakes on the command
// line exit with 2, as does an --events target that cannot be opened; the other failures of the
// setup exit with 1.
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

// log and events point into argv, which outlives them. Null means the option was not given: the
// timeline then goes to standard error, and there is no event stream.
struct Settings {
    zeldtu::tools::SessionSettings tap;  // the device, --link, --pcap, --raw
    const char* log = nullptr;
    const char* events = nullptr;
    bool die_with_parent = false;
};

// Prints the reason and the whole usage on standard error and exits 2, whereas --help prints the
// same text on standard output and exits 0.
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
    // Silences getopt's own messages, so that a bad option is told once, by usage_error.
    opterr = 0;
    // The empty short-option string leaves only the long names. The letters in longs merely select
    // a case below, so -l is refused like any unknown option.
    for (int c = 0; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        switch (c) {
            case 'l': s.log = optarg; break;
            case 'k': s.tap.link = optarg; break;
            case 'r': s.tap.raw = true; break;
            case 'v': s.events = optarg; break;
            case 'p': s.tap.pcap = optarg; break;
            case 'P': s.die_with_parent = true; break;
            case 'h': fputs(kUsage, stdout); exit(0);
            default: usage_error("unknown option or missing value");
        }
    }
    // glibc's getopt_long moves operands behind the options unless POSIXLY_CORRECT is set, so a
    // device named before --raw is found as well. No device, or two, is refused.
    if (argc - optind != 1) usage_error("one DTU-DEVICE is needed");
    // The reason why captures cannot be made matters only when --pcap asks for one. It is looked
    // at once all options are read, so their order makes no difference, and before any file is
    // opened.
    if (const char* none = zeldtu::tools::captures_missing(); none != nullptr && s.tap.pcap != nullptr) {
        fprintf(stderr, "zeldtu-spy: --pcap: %s\n", none);
        exit(2);
    }
    s.tap.device = argv[optind];
    return s;
}

// Opens the capture of --pcap; null without one.  False (said) when it
// cannot be written.
bool open_capture(const Settings& s, std::unique_ptr<zeldtu::tools::CaptureWriter>& capture) {
    // Without --pcap this is a success that leaves capture null, so the caller must judge by the
    // result and not by the pointer.
    if (s.tap.pcap == nullptr) return true;
    std::string why;
    capture = zeldtu::tools::CaptureWriter::open(s.tap.pcap, why);
    if (capture) return true;
    fprintf(stderr, "zeldtu-spy: capture %s\n", why.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before anything is opened: open() gives the lowest free number, so if descriptor 2
    // were closed at the start, the log or the device could become it and receive the error
    // messages.
    if (!zeldtu::tools::ensure_std_descriptors()) return 1;
    const Settings s = parse(argc, argv);
    if (s.die_with_parent && !zeldtu::tools::die_with_parent("zeldtu-spy")) return 1;
    // A log left by an earlier run is emptied, not appended to.
    const int out = s.log != nullptr ? open(s.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : STDERR_FILENO;
    if (out < 0) {
        fprintf(stderr, "zeldtu-spy: %s: %s\n", s.log, strerror(errno));
        return 1;
    }
    // One starting moment goes to the timeline, the events and the session alike, so that their
    // times count from the same point.
    const auto start = zeldtu::tools::Timeline::Clock::now();
    zeldtu::tools::LineOutlet timeline(out, s.log != nullptr,
                                       [start](uint64_t n) { return zeldtu::tools::Timeline::dropped_line(start, n); });
    std::unique_ptr<zeldtu::tools::CaptureWriter> capture;
    if (!open_capture(s, capture)) return 1;
    // Stays empty without --events, and the session then gets a null pointer. As a local of main
    // it lives until run() has returned, which the pointer handed over needs; the same holds for
    // capture.
    std::optional<zeldtu::tools::TapEvents> events;
    if (s.events != nullptr) {
        const int fd = zeldtu::tools::open_fd_or_file("zeldtu-spy", "--events", s.events, true);
        if (fd < 0) return 2;
        events.emplace(fd, start);
    }
    const int stop = zeldtu::tools::stop_signal_fd();
    if (stop < 0) return 1;
    if (!zeldtu::tools::device_opens("zeldtu-spy", s.tap.device)) return 1;
    const int dtu = zeldtu::open_port(s.tap.device);  // as the library opens it
    if (dtu < 0) {
        fprintf(stderr, "zeldtu-spy: %s: the port could not be set up\n", s.tap.device);
        return 1;
    }
    // Standard output may carry the capture.
    const bool capture_out = s.tap.pcap != nullptr && std::string(s.tap.pcap) == "-";
    // With --pcap - the terminal's path moves to standard error, so that no text lands among the
    // capture's bytes.
    return zeldtu::tools::Session(s.tap, dtu, stop, timeline, start, capture_out ? stderr : stdout, capture.get(), events ? &*events : nullptr).run();
}
