// zeldtu-sim: a DTU on a pseudo-terminal (or on a serial device), so that an
// application can be tried without the hardware.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cli.hpp"
#include "common/describe.hpp"
#include "common/peer.hpp"
#include "link/frame.hpp"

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
    "  --help            this text\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x.\n";

struct Settings {
    zeldtu::tools::Options dtu;
    bool quiet = false;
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

Settings parse(int argc, char** argv) {
    Settings s;
    s.dtu.echo = true;
    static const option longs[] = {
        {"answer", required_argument, nullptr, 'a'}, {"silent", required_argument, nullptr, 's'},
        {"no-echo", no_argument, nullptr, 'E'},      {"send", required_argument, nullptr, 'S'},
        {"split", no_argument, nullptr, 'p'},        {"noise", no_argument, nullptr, 'n'},
        {"empty", required_argument, nullptr, 'e'},  {"delay", required_argument, nullptr, 'd'},
        {"quiet", no_argument, nullptr, 'q'},        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c = 0; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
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
            case 'h': fputs(kUsage, stdout); exit(0);
            default: usage_error("unknown option or missing value");
        }
    }
    if (argc - optind > 1) usage_error("at most one DEVICE");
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

int run(const Settings& s, int fd, int stop) {
    zeldtu::tools::Peer dtu(fd, s.dtu);
    dtu.on_frame([&](const zeldtu::tools::Frame& f) {
        if (!s.quiet) fprintf(stderr, "dtu: <- %s\n", zeldtu::tools::describe(f.cmd, f.payload).c_str());
        if (f.cmd == DTU_CMD_CONFIG) send_text(dtu, s.send_text);
    });
    dtu.on_send([&](uint8_t cmd, const zeldtu::tools::Bytes& payload) {
        if (!s.quiet) fprintf(stderr, "dtu: -> %s\n", zeldtu::tools::describe(cmd, payload).c_str());
    });
    // What the DTU gives up or skips is told whatever --quiet says: a frame
    // lost in a test is then explained by the log.
    dtu.on_fault([](const char* name, const std::string& detail) { fprintf(stderr, "dtu: FAULT %s: %s\n", name, detail.c_str()); });
    dtu.start();
    pollfd p{stop, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    dtu.stop();
    if (!s.quiet) fprintf(stderr, "dtu: stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!zeldtu::tools::ensure_std_descriptors()) return 1;
    const Settings s = parse(argc, argv);
    const int stop = zeldtu::tools::stop_signal_fd();
    if (stop < 0) return 1;
    int keep_open = -1;
    const int fd = open_line(s, &keep_open);
    if (fd < 0) return 1;
    return run(s, fd, stop);
}
