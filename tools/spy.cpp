// zeldtu-spy: a tap between an application and a DTU.  It opens the DTU's
// serial device as the library does, offers the application a new
// pseudo-terminal in its place, relays every byte both ways unchanged, and
// writes a timeline of what went over the line: every frame decoded, and
// every fault by name.  With --pcap it also writes a capture of the line.
#include <fcntl.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/capture.hpp"
#include "common/cli.hpp"
#include "common/relay.hpp"
#include "common/timeline.hpp"
#include "port/port.hpp"

namespace {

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

// Whatever ended the tap, what was read is passed on and told, the summary
// written and the capture finished: 0 only for a stop asked for with all
// of the capture written.
int tap(const Settings& s, int app, int dtu, int stop, FILE* out, zeldtu::tools::CaptureWriter* capture) {
    zeldtu::tools::Timeline timeline(out, s.raw, capture);
    zeldtu::tools::Relay relay(app, dtu, timeline);
    const auto outcome = relay.run(stop, capture != nullptr ? capture->failed_fd() : -1);
    relay.drain();
    timeline.finish();
    std::string why;
    const bool captured = capture == nullptr || capture->finish(why);
    if (!captured) fprintf(stderr, "zeldtu-spy: capture %s: %s\n", s.pcap, why.c_str());
    return outcome == zeldtu::tools::Relay::Outcome::stopped && captured ? 0 : 1;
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
    std::unique_ptr<zeldtu::tools::CaptureWriter> capture;
    if (!open_capture(s, capture)) return 1;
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
    return tap(s, app, dtu, stop, out, capture.get());
}
