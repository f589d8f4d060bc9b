// SPDX-License-Identifier: MIT
// What the tap costs a link: the time a 16-byte piece takes from the
// application's write to the DTU's side, through a bare pseudo-terminal and
// through zeldtu-spy, without and with a capture (--pcap).
// usage: spy_latency PATH-OF-ZELDTU-SPY [PIECES]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

// Microseconds from writing 16 bytes on `to` until all of them are read on `from`.
std::vector<double> latencies(int to, int from, int pieces) {
    std::vector<double> us;
    unsigned char piece[16], buf[64];
    for (int i = 0; i < 16; ++i) piece[i] = static_cast<unsigned char>(0x20 + i);
    for (int i = 0; i < pieces; ++i) {
        const auto t = Clock::now();
        if (write(to, piece, sizeof piece) != static_cast<ssize_t>(sizeof piece)) break;
        size_t got = 0;
        while (got < sizeof piece) {
            pollfd p{from, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) return us;
            const ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0) return us;
            got += static_cast<size_t>(n);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        usleep(2000);
    }
    return us;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Latencies through a spy started with `capture` as its --pcap file (none:
// without one); empty when the spy gives no terminal.
std::vector<double> tapped_latencies(const char* spy_path, const char* dtu_name, int dtu_master, int pieces,
                                     const char* capture) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t spy = fork();
    if (spy == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (capture != nullptr) {
            execl(spy_path, spy_path, "--pcap", capture, dtu_name, static_cast<char*>(nullptr));
        } else {
            execl(spy_path, spy_path, dtu_name, static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    close(out[1]);
    char app_name[128] = {};
    size_t n = 0;
    while (n + 1 < sizeof app_name && read(out[0], app_name + n, 1) == 1 && app_name[n] != '\n') ++n;
    app_name[n] = '\0';
    close(out[0]);
    std::vector<double> us;
    const int app = n > 0 ? open(app_name, O_RDWR | O_NOCTTY) : -1;
    if (app >= 0) {
        make_raw(app);
        usleep(100000);
        us = latencies(app, dtu_master, pieces);
        close(app);
    }
    kill(spy, SIGTERM);
    waitpid(spy, nullptr, 0);
    return us;
}

void report(const char* how, const std::vector<double>& direct, const std::vector<double>& tapped) {
    printf("16-byte piece to the DTU's side: direct median %.0f us, p99 %.0f us; through zeldtu-spy%s median %.0f us,"
           " p99 %.0f us; added median %.0f us, p99 %.0f us (goal <= 1000)\n",
           percentile(direct, 0.5), percentile(direct, 0.99), how, percentile(tapped, 0.5), percentile(tapped, 0.99),
           percentile(tapped, 0.5) - percentile(direct, 0.5), percentile(tapped, 0.99) - percentile(direct, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: spy_latency PATH-OF-ZELDTU-SPY [PIECES]\n");
        return 2;
    }
    const int pieces = argc > 2 ? atoi(argv[2]) : 500;
    int dtu_master = -1, dtu_slave = -1;
    char dtu_name[128];
    if (openpty(&dtu_master, &dtu_slave, dtu_name, nullptr, nullptr) != 0) return 1;
    make_raw(dtu_slave);

    // Direct: the application writes on the terminal the DTU's side reads.
    const std::vector<double> direct = latencies(dtu_slave, dtu_master, pieces);
    const std::vector<double> tapped = tapped_latencies(argv[1], dtu_name, dtu_master, pieces, nullptr);
    if (tapped.empty()) {
        fprintf(stderr, "spy_latency: the spy gave no terminal\n");
        return 1;
    }
    report("", direct, tapped);
    // The same with a capture written (a spy built without libpcap refuses it).
    char capture[] = "/tmp/spy_latency.XXXXXX";
    const int fd = mkstemp(capture);
    if (fd < 0) return 1;
    close(fd);
    const std::vector<double> captured = tapped_latencies(argv[1], dtu_name, dtu_master, pieces, capture);
    unlink(capture);
    if (captured.empty()) {
        printf("through zeldtu-spy --pcap: not measured (this spy has no captures)\n");
    } else {
        report(" --pcap", direct, captured);
    }
    return 0;
}
