// zeldtu-sim: a DTU on a pseudo-terminal (or on a serial device), so that an
// application can be tried without the hardware; or, with --replay, the DTU
// of a capture played back against an application.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/capture.hpp"
#include "common/cli.hpp"
#include "common/describe.hpp"
#include "common/echo_dtu.hpp"
#include "common/peer.hpp"
#include "common/plug.hpp"
#include "common/replay_dtu.hpp"

namespace {

const char kUsage[] =
    "usage: zeldtu-sim [options] [DEVICE]\n"
    "Plays a DTU.  Without DEVICE it opens a pseudo-terminal and prints the path\n"
    "for the application to open as its first line of output.  Runs until\n"
    "interrupted (SIGINT or SIGTERM).\n"
    "\n"
    "  --answer BYTE     first byte of the answer to a probe (default 0x01)\n"
    "  --silent SECONDS  ignore probes for the first SECONDS\n"
    "  --no-echo         do not send data payloads back\n"
    "  --send TEXT       send TEXT as data once configured (in frames of at most\n"
    "                    20472 bytes)\n"
    "  --split           send frames in pieces of 1 to 3 bytes with short gaps\n"
    "  --noise           put a few noise bytes before every frame sent\n"
    "  --empty N         send N empty data frames once configured\n"
    "  --delay MS        take MS milliseconds to answer a probe (default 5)\n"
    "  --quiet           do not print the frames received and sent (what is given\n"
    "                    up or skipped is printed all the same)\n"
    "  --replay FILE     play the DTU's side of a capture written by zeldtu-spy\n"
    "                    --pcap: each DTU record is sent, byte for byte, once the\n"
    "                    application frame it followed in the capture has come\n"
    "                    again, after the same delay; then stay silent\n"
    "  --then-echo       with --replay: once the capture is played out, answer\n"
    "                    probes and echo data as without it\n"
    "  --link PATH       keep a symbolic link at PATH to the terminal plugged in\n"
    "  --unplug AT[,FOR] AT seconds after the start, close the terminal (the\n"
    "                    application sees the line hang up) and remove the link;\n"
    "                    FOR seconds later (without FOR: on SIGUSR2) open a new\n"
    "                    one, where a DTU just powered up answers (repeatable;\n"
    "                    SIGUSR1 unplugs too)\n"
    "  --help            this text\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x.  The DTU's options above go\n"
    "without --replay only; --link and --unplug without DEVICE only.  A capture\n"
    "that cannot be read is refused with status 2, before the line is opened.\n";

struct Settings {
    zeldtu::tools::Options dtu;
    bool dtu_options = false;  // any of the DTU's own options given
    bool quiet = false;
    const char* replay = nullptr;
    bool then_echo = false;
    const char* device = nullptr;  // none: a new pseudo-terminal
    const char* link = nullptr;
    std::vector<zeldtu::tools::Unplug> unplugs;
};

[[noreturn]] void usage_error(const char* why) {
    fprintf(stderr, "zeldtu-sim: %s\n%s", why, kUsage);
    exit(2);
}

long number(const char* s, long lo, long hi, const char* why) {
    long v = 0;
    if (!zeldtu::tools::parse_number(s, lo, hi, v)) usage_error(why);
    return v;
}

// The options that shape the simulated DTU, which a replay does not take.
constexpr char kDtuOptionLetters[] = "asESpned";

Settings parse(int argc, char** argv) {
    Settings s;
    s.dtu.echo = true;
    static const option longs[] = {
        {"answer", required_argument, nullptr, 'a'}, {"silent", required_argument, nullptr, 's'},
        {"no-echo", no_argument, nullptr, 'E'},      {"send", required_argument, nullptr, 'S'},
        {"split", no_argument, nullptr, 'p'},        {"noise", no_argument, nullptr, 'n'},
        {"empty", required_argument, nullptr, 'e'},  {"delay", required_argument, nullptr, 'd'},
        {"quiet", no_argument, nullptr, 'q'},        {"help", no_argument, nullptr, 'h'},
        {"replay", required_argument, nullptr, 'r'}, {"then-echo", no_argument, nullptr, 't'},
        {"link", required_argument, nullptr, 'L'},   {"unplug", required_argument, nullptr, 'U'},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c = 0; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        if (c > 0 && strchr(kDtuOptionLetters, c) != nullptr) s.dtu_options = true;
        switch (c) {
            case 'a': s.dtu.answer = static_cast<uint8_t>(number(optarg, 0, 255, "--answer takes a byte, 0 to 255")); break;
            case 's': s.dtu.silent_s = static_cast<double>(number(optarg, 0, 86400, "--silent takes seconds")); break;
            case 'E': s.dtu.echo = false; break;
            case 'S': s.dtu.send_text = optarg; break;
            case 'p': s.dtu.split = true; break;
            case 'n': s.dtu.noise = true; break;
            case 'e': s.dtu.empty_after_config = static_cast<int>(number(optarg, 0, 100000, "--empty takes a count")); break;
            case 'd':
                s.dtu.answer_delay_s = static_cast<double>(number(optarg, 0, 60000, "--delay takes milliseconds")) / 1000;
                break;
            case 'q': s.quiet = true; break;
            case 'r': s.replay = optarg; break;
            case 't': s.then_echo = true; break;
            case 'L': s.link = optarg; break;
            case 'U':
                if (!zeldtu::tools::parse_unplug(optarg, s.unplugs.emplace_back())) usage_error("--unplug takes AT[,FOR] in seconds");
                break;
            case 'h': fputs(kUsage, stdout); exit(0);
            default: usage_error("unknown option or missing value");
        }
    }
    if (argc - optind > 1) usage_error("at most one DEVICE");
    if (s.replay != nullptr && s.dtu_options) usage_error("the DTU's own options do not go with --replay");
    if (s.then_echo && s.replay == nullptr) usage_error("--then-echo goes with --replay");
    if (optind < argc) s.device = argv[optind];
    if (s.device != nullptr && (s.link != nullptr || !s.unplugs.empty())) usage_error("--link and --unplug go without DEVICE");
    return s;
}

// The serial device the DTU serves, or -1 (said).
int open_device(const char* device) {
    const int fd = open(device, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        fprintf(stderr, "zeldtu-sim: %s: %s\n", device, strerror(errno));
        return -1;
    }
    if (!zeldtu::tools::set_line(fd)) fprintf(stderr, "zeldtu-sim: %s: not set up as a serial line: %s\n", device, strerror(errno));
    return fd;
}

// The DTU's log: the frames it receives and sends unless quiet; what it
// gives up or skips, and the line unplugged and plugged in, whatever --quiet
// says (a frame lost in a test is then explained by the log); the replay's
// account.
struct Log final : zeldtu::tools::DtuEvents {
    Log(bool quiet, const char* link) : quiet(quiet), link(link) {}
    void received(const zeldtu::tools::Frame& f) override {
        if (!quiet) fprintf(stderr, "dtu: <- %s\n", zeldtu::tools::describe(f.cmd, f.payload).c_str());
    }
    void sent(uint8_t cmd, std::span<const uint8_t> payload) override {
        if (!quiet) fprintf(stderr, "dtu: -> %s\n", zeldtu::tools::describe(cmd, payload).c_str());
    }
    void sent_record(const zeldtu::tools::Record& r, const std::string& where) override {
        if (!quiet) fprintf(stderr, "dtu: -> %s (%s)\n", r.says().c_str(), where.c_str());
    }
    void fault(const char* name, const std::string& detail) override {
        fprintf(stderr, "dtu: FAULT %s: %s\n", name, detail.c_str());
    }
    void note(const std::string& line) override { fprintf(stderr, "dtu: %s\n", line.c_str()); }
    void unplugged(const std::string& device, double seconds, size_t dropped) override {
        char back[64] = "until plugged in again (SIGUSR2)";
        if (seconds >= 0) snprintf(back, sizeof back, "back in %g s", seconds);
        fprintf(stderr, "dtu: unplugged at %.3f s: %s closed%s; %s", now(), device.c_str(),
                link != nullptr ? (std::string(" and the link ") + link + " removed").c_str() : "", back);
        if (dropped > 0) fprintf(stderr, "; %zu bytes queued to send given up", dropped);
        fputc('\n', stderr);
    }
    void replugged(const std::string& device) override {
        fprintf(stderr, "dtu: plugged in again at %.3f s: %s%s, a DTU just powered up\n", now(), device.c_str(),
                link != nullptr ? (std::string(" (linked at ") + link + ")").c_str() : "");
    }

    double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
    const bool quiet;
    const char* const link;
    const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
};

using MakeBehaviour = std::function<std::unique_ptr<zeldtu::tools::Behaviour>()>;

// Serves the line until SIGINT or SIGTERM: the device, or a pseudo-terminal
// that may be unplugged, each new one with a DTU just powered up.
int run(const Settings& s, int stop, const MakeBehaviour& behaviour, Log& log) {
    const auto make = [&](int fd) {
        auto dtu = std::make_unique<zeldtu::tools::Peer>(fd, s.dtu, behaviour());
        dtu->set_events(log);
        return dtu;
    };
    if (s.device != nullptr) {
        const int fd = open_device(s.device);
        if (fd < 0) return 1;
        const auto dtu = make(fd);
        dtu->start();
        pollfd p{stop, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        dtu->stop();
    } else {
        zeldtu::tools::Plug line("zeldtu-sim", s.link, s.unplugs, log);
        if (!line.open() || !line.serve(stop, make)) return 1;
    }
    if (!s.quiet && s.replay == nullptr) fprintf(stderr, "dtu: stopped\n");
    return 0;
}

// The capture is read whole before the line is opened: a bad one sends
// nothing.  False (said) when it cannot be.
bool read_replay(const Settings& s, std::vector<zeldtu::tools::Record>& capture) {
    if (s.replay == nullptr) return true;
    if (const char* none = zeldtu::tools::captures_missing()) {
        fprintf(stderr, "zeldtu-sim: --replay: %s\n", none);
        return false;
    }
    std::string why;
    if (zeldtu::tools::read_capture(s.replay, capture, why)) return true;
    fprintf(stderr, "zeldtu-sim: --replay %s\n", why.c_str());
    return false;
}

// What the DTU does: what the options say, or the DTU of a capture (whose
// options are the defaults once it is played out, with --then-echo).  A DTU
// plugged in again plays the capture from its start: read again, so that
// the capture is not held twice.
MakeBehaviour behaviours(const Settings& s, std::vector<zeldtu::tools::Record> first, Log& log) {
    if (s.replay == nullptr) return [&s] { return std::make_unique<zeldtu::tools::EchoDtu>(s.dtu); };
    return [&s, &log, capture = std::move(first), again = false]() mutable -> std::unique_ptr<zeldtu::tools::Behaviour> {
        if (again && !read_replay(s, capture)) capture.clear();
        again = true;
        zeldtu::tools::Options echo;
        echo.echo = true;
        auto then = s.then_echo ? std::make_unique<zeldtu::tools::EchoDtu>(echo) : nullptr;
        auto replay = std::make_unique<zeldtu::tools::ReplayDtu>(std::move(capture), std::move(then), log);
        log.note("replay: playing " + std::to_string(replay->records()) + " DTU records of " + s.replay);
        return replay;
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (!zeldtu::tools::ensure_std_descriptors()) return 1;
    const Settings s = parse(argc, argv);
    std::vector<zeldtu::tools::Record> capture;
    if (!read_replay(s, capture)) return 2;
    const int stop = zeldtu::tools::stop_signal_fd();
    if (stop < 0) return 1;
    Log log(s.quiet, s.link);
    return run(s, stop, behaviours(s, std::move(capture), log), log);
}
