// SPDX-License-Identifier: MIT
// Link layer figures: the sustained send rate against the wire schedule, the
// receiver's cost on a full line and its read() calls per frame, and an idle
// poll against a bare read().
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "zeldtu.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The wire time of one data frame: 10 bit periods a byte.
double frame_schedule_s(int payload) { return (payload + 8) * 10.0 / DTU_LINK_BAUD; }

void send_rate(int frames) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    nonblocking(sv[0]);
    std::thread drain([&] {
        char buf[256];
        while (recv(sv[1], buf, sizeof buf, 0) > 0) {
        }
    });
    std::vector<unsigned char> data(static_cast<size_t>(frames) * 250, 0x5A);
    std::vector<double> fractions;
    for (int run = 0; run < 3; ++run) {
        const auto t = Clock::now();
        zeldtu_send_data(sv[0], data.data(), static_cast<int>(data.size()));
        fractions.push_back(frames * frame_schedule_s(250) / seconds_since(t));
    }
    shutdown(sv[0], SHUT_RDWR);
    drain.join();
    close(sv[0]);
    close(sv[1]);
    printf("send: %d frames of 250 bytes, %.1f kB/s on the wire; rate / schedule = %.4f (goal >= 0.99)\n", frames,
           (frames * 258) / (frames * frame_schedule_s(250)) / 1000, median(fractions));
}

// read() as the library calls it, counted.
long reads_made = 0;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One second of a line running full of 250-byte data frames (at 230400 baud,
// 89 frames), received as an application that waits on the descriptor does:
// poll, then calls while they return more than 0.
void receive_line_full() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    nonblocking(sv[0]);
    const int frames = DTU_LINK_BAUD / 10 / 258;
    std::vector<unsigned char> stream;
    for (int f = 0; f < frames; ++f) {
        const unsigned char hdr[8] = {0x55, 0xFF, 0xAA, 0x01, 0x01, 250, 0, 250};
        stream.insert(stream.end(), hdr, hdr + 8);
        for (int i = 0; i < 250; ++i) stream.push_back(static_cast<unsigned char>(i));
    }
    unsigned char buf[256];
    std::vector<double> cpu_us;
    double reads_per_frame = 0;
    for (int run = 0; run < 21; ++run) {
        if (write(sv[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) return;
        reads_made = 0;
        const double t = cpu_seconds();
        int got = 0;
        pollfd p{sv[0], POLLIN, 0};
        while (got < frames * 250 && poll(&p, 1, 1000) == 1) {
            for (int r; (r = serial_read(sv[0], buf, sizeof buf)) > 0;) got += r;
        }
        cpu_us.push_back((cpu_seconds() - t) * 1e6);
        reads_per_frame = static_cast<double>(reads_made) / frames;
    }
    close(sv[0]);
    close(sv[1]);
    printf("receive: a line full of 250-byte data frames costs %.0f us of CPU per second of line (%.3f%% of a core);"
           " %.2f read() calls per frame\n",
           median(cpu_us), median(cpu_us) / 1e4, reads_per_frame);
}

void idle_poll() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    nonblocking(sv[0]);
    static unsigned char raw[DTU_READ_CHUNK];
    unsigned char buf[256];
    const int n = 200000;
    std::vector<double> ratios, bare_ns, poll_ns;
    // Interleaved runs; the fastest of each is the least disturbed by the rest
    // of a shared machine.
    for (int run = 0; run < 15; ++run) {
        auto t = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (read(sv[0], raw, sizeof raw) > 0) return;
        }
        const double bare = seconds_since(t) / n * 1e9;
        t = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (serial_read(sv[0], buf, sizeof buf) != 0) return;
        }
        const double polled = seconds_since(t) / n * 1e9;
        bare_ns.push_back(bare);
        poll_ns.push_back(polled);
        ratios.push_back(polled / bare);
    }
    close(sv[0]);
    close(sv[1]);
    const double best_poll = *std::min_element(poll_ns.begin(), poll_ns.end());
    const double best_bare = *std::min_element(bare_ns.begin(), bare_ns.end());
    printf("idle poll: %.0f ns against a bare read() of %.0f ns (fastest runs); ratio %.3f, median of runs %.3f"
           " (goal <= 1.05)\n",
           best_poll, best_bare, best_poll / best_bare, median(ratios));
}

}  // namespace

// Out of line, so that the bare reads of the idle-poll figure make a call as
// a program's reads into the C library do.
extern "C" [[gnu::noinline]] ssize_t read(int fd, void* buf, size_t n) {
    ++reads_made;
    return syscall(SYS_read, fd, buf, n);
}

int main(int argc, char** argv) {
    const int frames = argc > 1 ? atoi(argv[1]) : 100;
    send_rate(frames);
    receive_line_full();
    idle_poll();
    return 0;
}
