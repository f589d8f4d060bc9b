// SPDX-License-Identifier: MIT
// What reading the link's counters costs a sender: 1 MiB sent in calls of
// one 250-byte frame each, once with zeldtu_counters() after every call and
// once without, side by side in two processes (the wire's pace makes each
// run about 47 s).  Printed: wall time, the sending thread's CPU time and
// the write() calls of each, and their ratios.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "zeldtu.h"

namespace {

using Clock = std::chrono::steady_clock;

long writes_made = 0;

struct Cost {
    double wall_s = 0, cpu_s = 0;
    long writes = 0;
    uint64_t bytes_counted = 0;
};

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Cost send_mib(bool read_counters) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return {};
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    std::thread drain([&] {
        char buf[256];
        while (recv(sv[1], buf, sizeof buf, 0) > 0) {
        }
    });
    const std::vector<unsigned char> data(1 << 20, 0x5A);
    struct zeldtu_counters c {};
    Cost cost;
    writes_made = 0;
    const auto t = Clock::now();
    const double cpu = thread_cpu_s();
    for (size_t off = 0; off < data.size(); off += 250) {
        const int n = static_cast<int>(std::min<size_t>(250, data.size() - off));
        zeldtu_send_data(sv[0], data.data() + off, n);
        if (read_counters && zeldtu_counters(&c, sizeof c) == 0) cost.bytes_counted = c.bytes_sent;
    }
    cost.cpu_s = thread_cpu_s() - cpu;
    cost.wall_s = std::chrono::duration<double>(Clock::now() - t).count();
    cost.writes = writes_made;
    shutdown(sv[0], SHUT_RDWR);
    drain.join();
    close(sv[0]);
    close(sv[1]);
    return cost;
}

}  // namespace

// Every write() of the library, counted.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    ++writes_made;
    return syscall(SYS_write, fd, buf, n);
}

int main() {
    int p[2];
    if (pipe(p) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
        const Cost without = send_mib(false);
        const bool ok = write(p[1], &without, sizeof without) == static_cast<ssize_t>(sizeof without);
        _exit(ok ? 0 : 1);
    }
    close(p[1]);
    const Cost with = send_mib(true);
    Cost without;
    const bool got = read(p[0], &without, sizeof without) == static_cast<ssize_t>(sizeof without);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got) {
        fprintf(stderr, "counters_bench: the run without counters gave no figures\n");
        return 1;
    }
    printf("counters: 1 MiB in 250-byte calls, counted %llu bytes sent (frames' headers included)\n",
           static_cast<unsigned long long>(with.bytes_counted));
    printf("  wall: %.3f s read after every call, %.3f s without; ratio %.4f (goal <= 1.01)\n", with.wall_s,
           without.wall_s, with.wall_s / without.wall_s);
    printf("  sending thread's CPU: %.1f ms, %.1f ms without; ratio %.3f\n", with.cpu_s * 1e3, without.cpu_s * 1e3,
           with.cpu_s / without.cpu_s);
    printf("  write() calls: %ld, %ld without (goal: the same)\n", with.writes, without.writes);
    return with.writes == without.writes ? 0 : 1;
}
