// zeldtu-cat: the library from the shell.  Starts the DTU up, copies standard
// input to it as data and the data it sends back to standard output.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dtu/describe.hpp"
#include "link/frame.hpp"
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
    "  --help            this text\n";

struct Settings {
    int baud = 115200;
    dtu_line_format fmt = {0, 8, 1, 0};
    int flag = 0;
    int word1 = 0, word2 = 0;
    const char* init = nullptr;
    int id = -1;
    long keepalive_s = 30;
    double linger_s = 1;
    bool trace = false;
    const char* device = nullptr;
};

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage_error(const char* why) {
    fprintf(stderr, "zeldtu-cat: %s\n%s", why, kUsage);
    exit(2);
}

long number(const char* opt, const char* s, long lo, long hi) {
    long v = 0;
    if (!zeldtu::dtu::parse_number(s, lo, hi, v)) {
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
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        switch (c) {
            case 'b': s.baud = static_cast<int>(number("baud", optarg, 1, 0xFFFFFF)); break;
            case 'l': {
                int bits = 0, parity = 0, stop = 0;
                if (!zeldtu::dtu::parse_line(optarg, bits, parity, stop)) usage_error("--line takes the form 8N1");
                s.fmt = {static_cast<uint8_t>(parity), static_cast<uint8_t>(bits), static_cast<uint8_t>(stop), 0};
                break;
            }
            case 'f': s.flag = static_cast<int>(number("flag", optarg, 0, 255)); break;
            case '1': s.word1 = static_cast<int>(number("word1", optarg, 0, 65535)); break;
            case '2': s.word2 = static_cast<int>(number("word2", optarg, 0, 65535)); break;
            case 'i': s.init = optarg; break;
            case 'I': s.id = static_cast<int>(number("id", optarg, 0, 255)); break;
            case 'k': s.keepalive_s = number("keepalive", optarg, 0, 86400); break;
            case 'L': s.linger_s = static_cast<double>(number("linger", optarg, 0, 86400)); break;
            case 't': s.trace = true; break;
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
    fprintf(stderr, "cat: %s %s\n", dir, zeldtu::dtu::describe(cmd, std::vector<uint8_t>(p, p + n)).c_str());
}

void on_interrupt(int) {
    static const char nl[] = "\n";
    ssize_t r = write(2, nl, 1);
    (void)r;
    _exit(130);
}

// The handshake has no time limit: say so while it waits.
class WaitNotice {
public:
    WaitNotice() : tty_(isatty(2) != 0), thread_([this] { run(); }) {}
    ~WaitNotice() {
        done_ = true;
        thread_.join();
        if (printed_ && tty_) fputc('\n', stderr);
    }

private:
    void run() {
        const auto start = Clock::now();
        for (int tick = 0; !done_; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (tick % 10 != 9 || done_) continue;
            const long waited = static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count());
            if (waited < 5) continue;
            fprintf(stderr, tty_ ? "\rcat: waiting for the DTU to answer... %ld s" : "cat: waiting for the DTU to answer... %ld s\n",
                    waited);
            printed_ = true;
        }
    }
    bool tty_;
    std::atomic<bool> done_{false};
    bool printed_ = false;
    std::thread thread_;
};

// Reports a device that cannot be opened with the system's reason; the
// library itself only says -1.
bool device_opens(const char* dev) {
    const int fd = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "zeldtu-cat: %s: %s\n", dev, strerror(errno));
        return false;
    }
    close(fd);
    return true;
}

void send_input(const Settings& s, int fd, const uint8_t* p, int n) {
    if (s.id >= 0) {
        zeldtu_send_withid(fd, p, n, s.id);
        std::vector<uint8_t> payload{static_cast<uint8_t>(s.id)};
        payload.insert(payload.end(), p, p + n);
        trace(s, "->", DTU_CMD_DATA, payload.data(), payload.size());
        return;
    }
    for (int off = 0; off < n; off += zeldtu::kSendPiece) {
        const int k = std::min(n - off, zeldtu::kSendPiece);
        trace(s, "->", DTU_CMD_DATA, p + off, static_cast<size_t>(k));
    }
    zeldtu_send_data(fd, p, n);
}

bool write_out(const uint8_t* p, int n) {
    while (n > 0) {
        const ssize_t w = write(1, p, static_cast<size_t>(n));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<int>(w);
    }
    return true;
}

// Takes what the library has for us; true when anything arrived.
bool drain_received(const Settings& s, int fd) {
    static uint8_t buf[4096];
    bool any = false;
    // A call that returns 0 may still have left bytes pending in the library
    // (a frame of another command, say): a few calls in a row make sure.
    for (int zeros = 0; zeros < 4;) {
        const int n = zeldtu_rceive_data(fd, buf, sizeof buf);
        if (n <= 0) {
            ++zeros;
            continue;
        }
        zeros = 0;
        any = true;
        trace(s, "<-", DTU_CMD_DATA, buf, static_cast<size_t>(n));
        if (!write_out(buf, n)) return any;
    }
    return any;
}

int run(const Settings& s, int fd) {
    // Input goes out as soon as it is read; with --id each read is one frame.
    static uint8_t in[zeldtu::kMaxPayload - 1];  // the most one id frame holds
    const size_t chunk = s.id >= 0 ? sizeof in : 4096;
    bool input_open = true;
    auto last_rx = Clock::now();
    auto last_dog = Clock::now();
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
        poll(p, 2, 20);
        if (drain_received(s, fd)) last_rx = Clock::now();
        if (input_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = read(0, in, chunk);
            if (n > 0) {
                send_input(s, fd, in, static_cast<int>(n));
            } else if (n == 0 || errno != EINTR) {
                input_open = false;
                last_rx = Clock::now();  // the linger runs from the end of input at the earliest
            }
        }
        const auto now = Clock::now();
        if (s.keepalive_s > 0 && now - last_dog >= std::chrono::seconds(s.keepalive_s)) {
            zeldtu_dog(fd);
            trace(s, "->", DTU_CMD_DOG, nullptr, 0);
            last_dog = now;
        }
        if (!input_open && std::chrono::duration<double>(now - last_rx).count() >= s.linger_s) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Settings s = parse(argc, argv);
    signal(SIGINT, on_interrupt);
    signal(SIGPIPE, SIG_IGN);
    if (!device_opens(s.device)) return 1;
    int fd;
    {
        WaitNotice notice;
        fd = zeldtu_create(s.baud, s.fmt, static_cast<uint8_t>(s.flag), static_cast<uint16_t>(s.word1),
                           static_cast<uint16_t>(s.word2), s.device, s.init);
    }
    if (fd < 0) {
        fprintf(stderr, "zeldtu-cat: %s: the port could not be set up\n", s.device);
        return 1;
    }
    if (s.trace) {
        trace(s, "->", DTU_CMD_CONFIG, param.cfg_frame + 8, 9);
        if (s.init != nullptr && s.init[0] != '\0') {
            trace(s, "->", DTU_CMD_DATA, reinterpret_cast<const uint8_t*>(s.init), strlen(s.init));
        }
    }
    const int rc = run(s, fd);
    zeldtu_destroy(fd);
    return rc;
}
