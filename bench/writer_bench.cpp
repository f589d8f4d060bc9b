// SPDX-License-Identifier: MIT
// The writer on a busy or coarse-ticked machine: the rate at the line's far
// end against the wire's 23,040 B/s, the most it is ever ahead of the
// modelled wire, and its wake-ups, clock reads and CPU per line-second.
//
//     writer_bench [options] LIBRARY [LIBRARY...]
//
// Each LIBRARY (a libzeldtu.so, this build's or another's) is loaded on its
// own, and the runs of each condition alternate between them, so that they
// are measured side by side on the same machine at the same time.  The far
// end is a thread reading a SOCK_SEQPACKET socketpair (a packet a write),
// under SCHED_FIFO where it may be; it times each packet as it reads it and
// puts it on a modelled 230400-baud line.  This program stands in for
// write(), clock_gettime() and clock_nanosleep() of the libraries it loads:
// it times what they write, counts their clock reads and sleeps, and can
// make each sleep end on a coarse tick (a kernel without high-resolution
// timers).
//
// Options: --bytes N (sent in one zeldtu_send_data, default 131072),
// --runs N (of each library in each condition, default 2), --hogs N (busy
// processes beside it in the "hogs" conditions, default 16), --only NAME
// (one condition: idle-call, idle, fifo, hogs, hogs-fifo, tick10, tick4), --no-ahead
// (nothing timed at the sender, neither its writes nor its wake-ups: its CPU
// as a program's would be).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_gettime_fn = int (*)(clockid_t, timespec*);
using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec*, timespec*);
using write_fn = ssize_t (*)(int, const void*, size_t);
using send_data_fn = int (*)(int, const void*, int);

clock_gettime_fn real_clock_gettime;
clock_nanosleep_fn real_clock_nanosleep;
write_fn real_write;

constexpr double kByteS = 10.0 / 230400;  // a byte's wire time

long long now_ns() {
    timespec t{};
    real_clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

double thread_cpu_s() {
    timespec t{};
    real_clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What the sending thread did, counted by the stand-ins below.
struct Sender {
    std::atomic<int> fd{-1};
    bool time_writes = true;
    long long tick_ns = 0;
    long clock_reads = 0, sleeps = 0, writes = 0;
    long long latest_wake_ns = 0;  // the latest a sleep ended after its time
    long late_wakes = 0;           // sleeps that ended more than a piece's time late
    std::vector<std::pair<long long, size_t>> handed;  // when, how many bytes
};
Sender sender;

bool is_sender() { return sender.fd.load() >= 0; }

}  // namespace

extern "C" int clock_gettime(clockid_t c, timespec* t) {
    if (is_sender() && c == CLOCK_MONOTONIC) ++sender.clock_reads;
    return real_clock_gettime(c, t);
}

extern "C" int clock_nanosleep(clockid_t c, int flags, const timespec* t, timespec* left) {
    if (!is_sender()) return real_clock_nanosleep(c, flags, t, left);
    ++sender.sleeps;
    timespec until = *t;
    if (sender.tick_ns > 0 && (flags & TIMER_ABSTIME) != 0) {
        const long long at = static_cast<long long>(t->tv_sec) * 1000000000LL + t->tv_nsec;
        const long long on_tick = (at + sender.tick_ns - 1) / sender.tick_ns * sender.tick_ns;
        until = {static_cast<time_t>(on_tick / 1000000000LL), static_cast<long>(on_tick % 1000000000LL)};
    }
    const int r = real_clock_nanosleep(c, flags, &until, left);
    if (sender.time_writes && (flags & TIMER_ABSTIME) != 0) {
        timespec woke{};
        real_clock_gettime(CLOCK_MONOTONIC, &woke);
        const long long late = (woke.tv_sec - t->tv_sec) * 1000000000LL + (woke.tv_nsec - t->tv_nsec);
        sender.latest_wake_ns = std::max(sender.latest_wake_ns, late);
        if (late > 694444) ++sender.late_wakes;
    }
    return r;
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    if (fd != sender.fd.load()) return real_write(fd, buf, n);
    const long long at = sender.time_writes ? now_ns() : 0;
    const ssize_t r = real_write(fd, buf, n);
    if (r > 0) {
        ++sender.writes;
        if (sender.time_writes) sender.handed.emplace_back(at, static_cast<size_t>(r));
    }
    return r;
}

namespace {

bool fifo(int prio) {
    sched_param sp{};
    sp.sched_priority = prio;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
}

void not_fifo() {
    sched_param sp{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
}

// The line's far end: every packet read is timed and put on the modelled
// wire, which carries it once it is through with the ones before.
struct FarEnd {
    int fd;
    size_t bytes = 0;
    long long first = 0, line_end = 0;
    bool fifo = false;
    void run() {
        fifo = ::fifo(60);
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            const long long t = now_ns();
            if (bytes == 0) first = line_end = t;
            line_end = std::max(line_end, t) + static_cast<long long>(static_cast<double>(n) * kByteS * 1e9);
            bytes += static_cast<size_t>(n);
        }
    }
};

// The most the driver held ahead of the modelled wire at any write.
double most_ahead_ms(const std::vector<std::pair<long long, size_t>>& handed) {
    long long wire_free = 0, most = 0;
    for (const auto& [at, n] : handed) {
        wire_free = std::max(wire_free, at) + static_cast<long long>(static_cast<double>(n) * kByteS * 1e9);
        most = std::max(most, wire_free - at);
    }
    return static_cast<double>(most) * 1e-6;
}

struct Run {
    double rate = 0, ahead_ms = 0, wakeups_per_s = 0, cpu_ms_per_s = 0, reads_per_piece = 0;
    bool reader_fifo = false;
    int resent = 0;  // sends again after a frame split by a stall
    double latest_wake_ms = 0;
    long late_wakes = 0, sleeps = 0;
};

Run send_once(send_data_fn send, size_t bytes, const char* condition, bool time_writes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        perror("socketpair");
        exit(1);
    }
    // The far end reads the other end; the library's end is non-blocking, as
    // the port is.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    // A port of its own each run: the writer keeps what it learnt of a port.
    static int next_fd = 100;
    const int port = dup2(sv[0], next_fd++);
    close(sv[0]);
    sv[0] = port;
    FarEnd far{sv[1]};
    std::thread reader([&far] { far.run(); });
    std::vector<unsigned char> data(bytes, 0x5A);
    sender.clock_reads = sender.sleeps = sender.writes = sender.late_wakes = 0;
    sender.latest_wake_ns = 0;
    sender.handed.clear();
    sender.handed.reserve(bytes / 16 + 16);
    sender.time_writes = time_writes;
    sender.tick_ns = !strcmp(condition, "tick10") ? 10000000LL : !strcmp(condition, "tick4") ? 4000000LL : 0;
    const bool sender_fifo = strstr(condition, "fifo") != nullptr;
    if (sender_fifo && !fifo(50)) fprintf(stderr, "writer_bench: no SCHED_FIFO for the sender here\n");
    const double cpu0 = thread_cpu_s();
    sender.fd = sv[0];
    // What a frame split by a stall left out is sent again, as an
    // application does with what the call counted.
    size_t sent = 0;
    int resent = 0;
    while (sent < bytes) {
        const int r = send(sv[0], data.data() + sent, static_cast<int>(bytes - sent));
        if (r < 0) break;
        sent += static_cast<size_t>(r);
        if (sent < bytes) ++resent;
        if (resent > 100) break;
    }
    sender.fd = -1;
    const double cpu = thread_cpu_s() - cpu0;
    if (sender_fifo) not_fifo();
    shutdown(sv[0], SHUT_WR);
    reader.join();
    close(sv[0]);
    close(sv[1]);
    if (sent != bytes || far.bytes == 0) {
        fprintf(stderr, "writer_bench: %zu of %zu bytes sent, %zu arrived\n", sent, bytes, far.bytes);
        exit(1);
    }
    Run r;
    const double line_s = static_cast<double>(far.bytes) * kByteS;
    r.rate = line_s / (static_cast<double>(far.line_end - far.first) * 1e-9);
    r.ahead_ms = time_writes ? most_ahead_ms(sender.handed) : 0;
    r.wakeups_per_s = static_cast<double>(sender.sleeps) / line_s;
    r.cpu_ms_per_s = cpu * 1e3 / line_s;
    r.reads_per_piece = static_cast<double>(sender.clock_reads) / static_cast<double>(sender.writes);
    r.reader_fifo = far.fifo;
    r.resent = resent;
    r.latest_wake_ms = static_cast<double>(sender.latest_wake_ns) * 1e-6;
    r.late_wakes = sender.late_wakes;
    r.sleeps = sender.sleeps;
    if (time_writes && getenv("WRITER_BENCH_WHERE")) {
        long long wire_free = 0, most = 0;
        size_t at_most = 0;
        for (size_t i = 0; i < sender.handed.size(); ++i) {
            const auto [at, n] = sender.handed[i];
            wire_free = std::max(wire_free, at) + static_cast<long long>(static_cast<double>(n) * kByteS * 1e9);
            if (wire_free - at > most) { most = wire_free - at; at_most = i; }
        }
        fprintf(stderr, "most ahead at write %zu of %zu\n", at_most, sender.handed.size());
    }
    return r;
}

struct Library {
    std::string path;
    send_data_fn send;
};

// Calls after an idle line, 50 ms apart, each of two pieces: how long after
// the first piece the second went (the wire takes 0.694 ms for the first).
void idle_calls(const Library& lib) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    FarEnd far{sv[1]};
    std::thread reader([&far] { far.run(); });
    const std::vector<unsigned char> data(24, 0x5A);  // a 32-byte frame
    std::vector<double> gaps;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sender.time_writes = true;
        sender.handed.clear();
        sender.fd = sv[0];
        lib.send(sv[0], data.data(), static_cast<int>(data.size()));
        sender.fd = -1;
        if (sender.handed.size() == 2) gaps.push_back(static_cast<double>(sender.handed[1].first - sender.handed[0].first) * 1e-6);
    }
    shutdown(sv[0], SHUT_WR);
    reader.join();
    close(sv[0]);
    close(sv[1]);
    std::sort(gaps.begin(), gaps.end());
    if (gaps.empty()) return;
    printf("idle-call %-48s second piece %.3f-%.3f ms after the first (median %.3f; the wire's piece 0.694)\n",
           lib.path.c_str(), gaps.front(), gaps.back(), gaps[gaps.size() / 2]);
}

// Busy processes, each a loop that never sleeps; they die with this one.
std::vector<pid_t> start_hogs(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t p = fork();
        if (p == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (unsigned long x = 0;; ++x) asm volatile("" : "+r"(x));
        }
        if (p > 0) pids.push_back(p);
    }
    return pids;
}

void stop_hogs(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    real_clock_gettime = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    real_clock_nanosleep = reinterpret_cast<clock_nanosleep_fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    real_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    size_t bytes = 131072;
    int runs = 2, hogs = 16;
    bool time_writes = true;
    std::string only;
    std::vector<Library> libs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bytes" && i + 1 < argc) {
            bytes = strtoul(argv[++i], nullptr, 0);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (a == "--hogs" && i + 1 < argc) {
            hogs = atoi(argv[++i]);
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--no-ahead") {
            time_writes = false;
        } else {
            void* h = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
            if (h == nullptr) {
                fprintf(stderr, "writer_bench: %s\n", dlerror());
                return 2;
            }
            libs.push_back({a, reinterpret_cast<send_data_fn>(dlsym(h, "zeldtu_send_data"))});
        }
    }
    if (libs.empty() || !real_clock_gettime || !real_clock_nanosleep || !real_write) {
        fprintf(stderr, "usage: writer_bench [--bytes N] [--runs N] [--hogs N] [--only NAME] [--no-ahead] LIBRARY...\n");
        return 2;
    }
    printf("%zu bytes in one zeldtu_send_data; rate = wire time of what arrived / time it took on the far end's"
           " modelled line (goal >= 0.999 idle, >= 0.99 otherwise)\n",
           bytes);
    if (only.empty() || only == "idle-call") {
        for (const auto& lib : libs) idle_calls(lib);
    }
    for (const char* condition : {"idle", "fifo", "hogs", "hogs-fifo", "tick10", "tick4"}) {
        if (!only.empty() && only != condition) continue;
        const auto pids = strstr(condition, "hogs") ? start_hogs(hogs) : std::vector<pid_t>{};
        std::vector<std::vector<Run>> results(libs.size());
        for (int run = 0; run < runs; ++run) {
            for (size_t l = 0; l < libs.size(); ++l) results[l].push_back(send_once(libs[l].send, bytes, condition, time_writes));
        }
        stop_hogs(pids);
        for (size_t l = 0; l < libs.size(); ++l) {
            const auto& rs = results[l];
            double rmin = 1e9, rmax = 0, ahead = 0, wake = 0, cpu = 0, reads = 0;
            int resent = 0;
            long late = 0, sleeps = 0;
            double latest = 0;
            for (const auto& r : rs) {
                rmin = std::min(rmin, r.rate);
                rmax = std::max(rmax, r.rate);
                ahead = std::max(ahead, r.ahead_ms);
                wake += r.wakeups_per_s / static_cast<double>(rs.size());
                cpu += r.cpu_ms_per_s / static_cast<double>(rs.size());
                reads += r.reads_per_piece / static_cast<double>(rs.size());
                resent += r.resent;
                late += r.late_wakes;
                sleeps += r.sleeps;
                latest = std::max(latest, r.latest_wake_ms);
            }
            printf("%-9s %-48s rate %.4f-%.4f  ahead <= %6.2f ms  %6.0f wake-ups/s  %.2f clock reads/piece"
                   "  CPU %.2f ms/s  %d frames split  wake-ups late > 694 us: %ld of %ld, latest %.2f ms%s\n",
                   condition, libs[l].path.c_str(), rmin, rmax, ahead, wake, reads, cpu, resent, late, sleeps, latest,
                   rs.front().reader_fifo ? "" : "  (far end not SCHED_FIFO)");
        }
        fflush(stdout);
    }
    return 0;
}
