// zeldtu-sim: a DTU on a pseudo-terminal (or on a serial device), so that an
// application can be tried without the hardware; or, with --replay, the DTU
// of a capture played back against an application.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "common/describe.hpp"
#include "common/peer.hpp"
#include "common/record.hpp"
#include "common/replay.hpp"
#include "link/frame.hpp"
#if ZELDTU_CAPTURE
#include "common/capture.hpp"
#endif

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
    "  --help            this text\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x.  The DTU's options above go\n"
    "without --replay only.  A capture that cannot be read is refused with\n"
    "status 2, before the line is opened.\n";

struct Settings {
    zeldtu::tools::Options dtu;
    bool dtu_options = false;  // any of the DTU's own options given
    bool quiet = false;
    const char* replay = nullptr;
    bool then_echo = false;
    std::string send_text;
    const char* device = nullptr;  // none: a new pseudo-terminal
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
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c = 0; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        if (c > 0 && strchr(kDtuOptionLetters, c) != nullptr) s.dtu_options = true;
        switch (c) {
            case 'a': s.dtu.answer = static_cast<uint8_t>(number(optarg, 0, 255, "--answer takes a byte, 0 to 255")); break;
            case 's': s.dtu.silent_s = static_cast<double>(number(optarg, 0, 86400, "--silent takes seconds")); break;
            case 'E': s.dtu.echo = false; break;
            case 'S': s.send_text = optarg; break;
            case 'p': s.dtu.split = true; break;
            case 'n': s.dtu.noise = true; break;
            case 'e': s.dtu.empty_after_config = static_cast<int>(number(optarg, 0, 100000, "--empty takes a count")); break;
            case 'd':
                s.dtu.answer_delay_s = static_cast<double>(number(optarg, 0, 60000, "--delay takes milliseconds")) / 1000;
                break;
            case 'q': s.quiet = true; break;
            case 'r': s.replay = optarg; break;
            case 't': s.then_echo = true; break;
            case 'h': fputs(kUsage, stdout); exit(0);
            default: usage_error("unknown option or missing value");
        }
    }
    if (argc - optind > 1) usage_error("at most one DEVICE");
    if (s.replay != nullptr && s.dtu_options) usage_error("the DTU's own options do not go with --replay");
    if (s.then_echo && s.replay == nullptr) usage_error("--then-echo goes with --replay");
    if (optind < argc) s.device = argv[optind];
    return s;
}

// The descriptor the DTU serves, or -1 (said).  A new pseudo-terminal's path
// is printed as the first line of output; its terminal side is kept open in
// *keep so that the line stays up between clients.
int open_line(const Settings& s, int* keep) {
    if (s.device != nullptr) {
        const int fd = open(s.device, O_RDWR | O_NOCTTY);
        if (fd < 0) {
            fprintf(stderr, "zeldtu-sim: %s: %s\n", s.device, strerror(errno));
            return -1;
        }
        if (!zeldtu::tools::set_line(fd)) fprintf(stderr, "zeldtu-sim: %s: not set up as a serial line: %s\n", s.device, strerror(errno));
        return fd;
    }
    return zeldtu::tools::new_terminal("zeldtu-sim", keep);
}

// Text longer than one frame holds goes out in frames of the largest size.
void send_text(zeldtu::tools::Peer& dtu, const std::string& text) {
    for (size_t off = 0; off < text.size(); off += zeldtu::kMaxPayload) {
        const size_t n = std::min(text.size() - off, static_cast<size_t>(zeldtu::kMaxPayload));
        dtu.send_frame(DTU_CMD_DATA, zeldtu::tools::Bytes(text.begin() + static_cast<long>(off),
                                                        text.begin() + static_cast<long>(off + n)));
    }
}

void log_received(const Settings& s, const zeldtu::tools::Frame& f) {
    if (!s.quiet) fprintf(stderr, "dtu: <- %s\n", zeldtu::tools::describe(f.cmd, f.payload).c_str());
}

// The frames the DTU sends go on the log, and what it gives up or skips,
// the latter whatever --quiet says: a frame lost in a test is then
// explained by the log.
void log_sent_and_faults(zeldtu::tools::Peer& dtu, const Settings& s) {
    dtu.on_send([&s](uint8_t cmd, const zeldtu::tools::Bytes& payload) {
        if (!s.quiet) fprintf(stderr, "dtu: -> %s\n", zeldtu::tools::describe(cmd, payload).c_str());
    });
    dtu.on_fault([](const char* name, const std::string& detail) { fprintf(stderr, "dtu: FAULT %s: %s\n", name, detail.c_str()); });
}

int run(const Settings& s, int fd, int stop) {
    zeldtu::tools::Peer dtu(fd, s.dtu);
    dtu.on_frame([&](const zeldtu::tools::Frame& f) {
        log_received(s, f);
        if (f.cmd == DTU_CMD_CONFIG) send_text(dtu, s.send_text);
    });
    log_sent_and_faults(dtu, s);
    dtu.start();
    pollfd p{stop, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    dtu.stop();
    if (!s.quiet) fprintf(stderr, "dtu: stopped\n");
    return 0;
}

#if ZELDTU_CAPTURE
// The capture as the replay takes it: times from its first record, and the
// command of each of the application's records that is a whole frame.
std::vector<zeldtu::tools::ReplayRecord> replay_records(const std::vector<zeldtu::tools::Record>& records) {
    using zeldtu::tools::Side;
    std::vector<zeldtu::tools::ReplayRecord> out;
    for (const zeldtu::tools::Record& r : records) {
        const double s = zeldtu::tools::seconds_between(records.front().at, r.at);
        const auto at = std::chrono::microseconds(std::llround(s * 1e6));
        const bool from_dtu = r.to == Side::host;
        const int cmd = from_dtu ? -1 : zeldtu::tools::read_record(Side::dtu, r.bytes).frame_command;
        out.push_back({at, from_dtu, cmd, r.bytes});
    }
    return out;
}

// "probe answer 01 \".\"": what the spy's timeline says of a record.
std::string record_says(const zeldtu::tools::Bytes& bytes) {
    std::string s;
    for (const std::string& line : zeldtu::tools::read_record(zeldtu::tools::Side::host, bytes).says) {
        s += (s.empty() ? "" : "; ") + line;
    }
    return s;
}

// The DTU of a capture: it sends what the capture's DTU sent, when the
// application has done again what came before it there.
int run_replay(const Settings& s, std::vector<zeldtu::tools::ReplayRecord> records, int fd, int stop) {
    using Replay = zeldtu::tools::Replay;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    auto say = [](const std::string& line) { fprintf(stderr, "dtu: replay: %s\n", line.c_str()); };
    std::mutex m;
    Replay replay(std::move(records), say);
    auto poke = [&] {
        const char c = 0;
        if (write(wake[1], &c, 1) < 0) {
            // Full: the main loop has wake-ups enough waiting.
        }
    };
    zeldtu::tools::Options o;
    zeldtu::tools::Peer dtu(fd, o);
    dtu.set_silent(true);
    std::atomic<bool> opened{false};
    dtu.on_bytes([&] {
        if (opened.exchange(true)) return;  // only the first byte opens the line
        std::lock_guard<std::mutex> g(m);
        replay.opened(Replay::Clock::now());
        poke();
    });
    dtu.on_frame([&](const zeldtu::tools::Frame& f) {
        log_received(s, f);
        std::lock_guard<std::mutex> g(m);
        replay.frame(f.cmd, Replay::Clock::now());
        poke();
    });
    log_sent_and_faults(dtu, s);
    say("playing " + std::to_string(replay.records()) + " DTU records of " + s.replay);
    dtu.start();
    bool told_done = false;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> g(m);
            const auto now = Replay::Clock::now();
            while (const zeldtu::tools::Bytes* b = replay.take_due(now)) {
                if (!s.quiet) fprintf(stderr, "dtu: -> %s (%s)\n", record_says(*b).c_str(), replay.where().c_str());
                dtu.send_bytes(*b);
            }
            if (replay.played_out() && !told_done) {
                told_done = true;
                say(s.then_echo ? "echoing from now on" : "silent from now on");
                if (s.then_echo) {
                    dtu.set_echo(true);
                    dtu.set_silent(false);
                }
            }
            const auto next = replay.next_due();
            if (next != Replay::Clock::time_point::max()) {
                timeout = static_cast<int>(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
            }
        }
        pollfd p[2] = {{stop, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(p, 2, timeout) < 0 && errno != EINTR) break;
        if ((p[0].revents & POLLIN) != 0) break;
        char drain[64];
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
    }
    dtu.stop();
    {
        std::lock_guard<std::mutex> g(m);
        say("stopped " + replay.where());
    }
    close(wake[0]);
    close(wake[1]);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (!zeldtu::tools::ensure_std_descriptors()) return 1;
    const Settings s = parse(argc, argv);
#if ZELDTU_CAPTURE
    // The capture is read whole before the line is opened: a bad one sends nothing.
    std::vector<zeldtu::tools::Record> capture;
    if (s.replay != nullptr) {
        std::string why;
        if (!zeldtu::tools::read_capture(s.replay, capture, why)) {
            fprintf(stderr, "zeldtu-sim: --replay %s\n", why.c_str());
            return 2;
        }
    }
#else
    if (s.replay != nullptr) {
        fprintf(stderr, "zeldtu-sim: --replay: this build has no captures (built without libpcap)\n");
        return 2;
    }
#endif
    const int stop = zeldtu::tools::stop_signal_fd();
    if (stop < 0) return 1;
    int keep_open = -1;
    const int fd = open_line(s, &keep_open);
    if (fd < 0) return 1;
#if ZELDTU_CAPTURE
    if (s.replay != nullptr) return run_replay(s, replay_records(capture), fd, stop);
#endif
    return run(s, fd, stop);
}
