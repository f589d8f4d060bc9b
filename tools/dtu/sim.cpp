// zeldtu-sim: a DTU on a pseudo-terminal (or on a serial device), so that an
// application can be tried without the hardware.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "describe.hpp"
#include "link/frame.hpp"
#include "peer.hpp"

using zeldtu::dtu::parse_number;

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
    "  --send TEXT       send TEXT as a data frame once configured\n"
    "  --split           send frames in pieces of 1 to 3 bytes with short gaps\n"
    "  --noise           put a few noise bytes before every frame sent\n"
    "  --empty N         send N empty data frames once configured\n"
    "  --delay MS        take MS milliseconds to answer a probe (default 5)\n"
    "  --quiet           do not print the frames received\n"
    "  --help            this text\n";

// Carries a stop signal from the handler to the poll() in main(). It is global because a handler
// gets no argument but the signal number.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    // Only write() is used here, as it is async-signal-safe; printing or taking a lock would not
    // be.
    const char c = 1;
    ssize_t r = write(stop_pipe[1], &c, 1);
    (void)r;
}

// Exits with 2, where failures to open the line return 1. Since it never returns, the option cases
// below can go on to use the parsed value without a check.
[[noreturn]] void usage_error(const char* why) {
    fprintf(stderr, "zeldtu-sim: %s\n%s", why, kUsage);
    exit(2);
}

// The device side of the line: raw, at the host link speed, with RTS/CTS.
bool set_line(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    cfsetispeed(&t, B230400);
    cfsetospeed(&t, B230400);
    // CLOCAL ignores the carrier line, so a cable without one still works. With CRTSCTS, output
    // waits while the other side holds CTS off.
    t.c_cflag |= CREAD | CLOCAL | CRTSCTS;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

// Parses the options, opens the line, then leaves all traffic to the Peer's thread while this
// thread sleeps until a stop signal.
int main(int argc, char** argv) {
    zeldtu::dtu::Options opt;
    opt.echo = true;
    bool quiet = false;
    std::string send_text;
    static const option longs[] = {
        {"answer", required_argument, nullptr, 'a'}, {"silent", required_argument, nullptr, 's'},
        {"no-echo", no_argument, nullptr, 'E'},      {"send", required_argument, nullptr, 'S'},
        {"split", no_argument, nullptr, 'p'},        {"noise", no_argument, nullptr, 'n'},
        {"empty", required_argument, nullptr, 'e'},  {"delay", required_argument, nullptr, 'd'},
        {"quiet", no_argument, nullptr, 'q'},        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    // Silences getopt's own messages, so that usage_error() is the one voice for bad options.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        long v = 0;
        switch (c) {
            case 'a':
                if (!parse_number(optarg, 0, 255, v)) usage_error("--answer takes a byte, 0 to 255");
                opt.answer = static_cast<uint8_t>(v);
                break;
            case 's':
                if (!parse_number(optarg, 0, 86400, v)) usage_error("--silent takes seconds");
                opt.silent_s = static_cast<double>(v);
                break;
            case 'E': opt.echo = false; break;
            case 'S': send_text = optarg; break;
            case 'p': opt.split = true; break;
            case 'n': opt.noise = true; break;
            case 'e':
                if (!parse_number(optarg, 0, 100000, v)) usage_error("--empty takes a count");
                opt.empty_after_config = static_cast<int>(v);
                break;
            case 'd':
                if (!parse_number(optarg, 0, 60000, v)) usage_error("--delay takes milliseconds");
                // Kept in seconds, the unit of the Peer's clock: --delay 250 becomes 0.25.
                opt.answer_delay_s = static_cast<double>(v) / 1000;
                break;
            case 'q': quiet = true; break;
            case 'h': fputs(kUsage, stdout); return 0;
            default: usage_error(optind > 0 && optind <= argc ? "unknown option or missing value" : "bad arguments");
        }
    }
    // getopt_long moves non-option arguments to the end of argv, so DEVICE may stand before or
    // after the options, and what is left from optind on is counted here.
    if (argc - optind > 1) usage_error("at most one DEVICE");

    int fd = -1, keep_open = -1;
    if (optind < argc) {
        const char* dev = argv[optind];
        // O_NOCTTY keeps the device from becoming the controlling terminal, whose hang-up or
        // interrupt characters could signal this process.
        fd = open(dev, O_RDWR | O_NOCTTY);
        if (fd < 0) {
            fprintf(stderr, "zeldtu-sim: %s: %s\n", dev, strerror(errno));
            return 1;
        }
        // Only a warning: a DEVICE that takes no serial settings is served all the same.
        if (!set_line(fd)) fprintf(stderr, "zeldtu-sim: %s: not set up as a serial line: %s\n", dev, strerror(errno));
    } else {
        char name[256];
        // fd is the master side, which the DTU serves; keep_open is the terminal side, which the
        // application opens by the name printed below.
        if (openpty(&fd, &keep_open, name, nullptr, nullptr) != 0) {
            fprintf(stderr, "zeldtu-sim: cannot open a pseudo-terminal: %s\n", strerror(errno));
            return 1;
        }
        // Holding the terminal side open keeps the line up between clients.
        set_line(keep_open);
        printf("%s\n", name);
        // Output to a pipe is buffered in full, so without the flush a script waiting for the path
        // would not see it.
        fflush(stdout);
    }

    // The pipe has to exist before the handlers are installed, or an early signal would write to
    // descriptor -1. A signal that comes before the poll() below is not lost, as its byte waits in
    // the pipe.
    if (pipe(stop_pipe) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The Peer takes its Options by value, so they must be complete by now.
    zeldtu::dtu::Peer dtu(fd, opt);
    // Runs on the Peer's thread with none of its locks held, so it may send. It is called before
    // handle() replies: with --send and --empty together, the text goes out before the empty
    // frames. The text is sent again for each config frame.
    dtu.on_frame([&](const zeldtu::dtu::Frame& f) {
        if (!quiet) fprintf(stderr, "dtu: <- %s\n", zeldtu::dtu::describe(f.cmd, f.payload).c_str());
        if (f.cmd == DTU_CMD_CONFIG && !send_text.empty()) {
            dtu.send_frame(DTU_CMD_DATA, zeldtu::dtu::Bytes(send_text.begin(), send_text.end()));
        }
    });
    // Called with the Peer's write lock held, just before the bytes go out; sending from here
    // would deadlock.
    dtu.on_send([&](uint8_t cmd, const zeldtu::dtu::Bytes& payload) {
        if (!quiet) fprintf(stderr, "dtu: -> %s\n", zeldtu::dtu::describe(cmd, payload).c_str());
    });
    dtu.start();
    pollfd p{stop_pipe[0], POLLIN, 0};
    // The signal itself interrupts poll() with EINTR; the next round then finds the handler's byte
    // and ends the loop.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // Joins the thread, so no frame line can follow the closing message.
    dtu.stop();
    if (!quiet) fprintf(stderr, "dtu: stopped\n");
    return 0;
}
