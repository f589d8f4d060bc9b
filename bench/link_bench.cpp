// Link layer figures: the sustained send rate against the wire schedule, the
// receiver's cost per byte, and an idle poll against a bare read().
#include <fcntl.h>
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

// The wire schedule of one data frame: 16-byte pieces at 694 us, the rest pro rata.
double frame_schedule_s(int payload) {
    const int wire = payload + 8;
    const int pieces = wire / 16, rest = wire % 16;
    return (pieces * (16 * 10000000 / DTU_LINK_BAUD) + rest * 10000000 / DTU_LINK_BAUD) * 1e-6;
}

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

void receiver_cost() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    nonblocking(sv[0]);
    std::vector<unsigned char> stream;
    const int frames = 40;  // 10320 bytes: about one read's worth
    for (int f = 0; f < frames; ++f) {
        const unsigned char hdr[8] = {0x55, 0xFF, 0xAA, 0x01, 0x01, 250, 0, 250};
        stream.insert(stream.end(), hdr, hdr + 8);
        for (int i = 0; i < 250; ++i) stream.push_back(static_cast<unsigned char>(i));
    }
    unsigned char buf[256];
    std::vector<double> per_byte;
    for (int run = 0; run < 5; ++run) {
        double busy = 0;
        long bytes = 0;
        for (int rep = 0; rep < 200; ++rep) {
            if (write(sv[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) return;
            const auto t = Clock::now();
            int got = 0, r;
            while (got < frames * 250 && (r = serial_read(sv[0], buf, sizeof buf)) >= 0) got += r;
            busy += seconds_since(t);
            bytes += static_cast<long>(stream.size());
        }
        per_byte.push_back(busy / static_cast<double>(bytes) * 1e9);
    }
    close(sv[0]);
    close(sv[1]);
    printf("receive: stream of 250-byte data frames, %.2f ns per byte (read() included)\n", median(per_byte));
}

void idle_poll() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    nonblocking(sv[0]);
    static unsigned char raw[DTU_READ_CHUNK];
    unsigned char buf[256];
    const int n = 200000;
    std::vector<double> ratios, bare_ns, poll_ns;
    for (int run = 0; run < 7; ++run) {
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
    printf("idle poll: %.0f ns against a bare read() of %.0f ns; ratio %.3f (goal <= 1.2)\n", median(poll_ns),
           median(bare_ns), median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? atoi(argv[1]) : 100;
    send_rate(frames);
    receiver_cost();
    idle_poll();
    return 0;
}
