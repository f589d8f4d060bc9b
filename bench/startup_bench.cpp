// SPDX-License-Identifier: MIT
// Start-up time against a promptly answering DTU, as a ratio to the 4 s that
// the handshake's cadence requires (2 s after the restart, 1 s per try, the
// answer read on the second try).
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sim/peer.hpp"
#include "zeldtu.h"

int main(int argc, char** argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 2;
    double worst = 0, sum = 0;
    for (int i = 0; i < runs; ++i) {
        int master = -1, slave = -1;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 1;
        zeldtu::tools::Peer dtu(master, {});
        dtu.start();
        const auto t = std::chrono::steady_clock::now();
        const int fd = zeldtu_create(115200, {0, 8, 1, 0}, 0, 0, 0, name, nullptr);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        if (fd < 0) return 1;
        zeldtu_destroy(fd);
        dtu.stop();
        close(master);
        close(slave);
        sum += s;
        if (s > worst) worst = s;
    }
    printf("start-up: mean %.4f s, worst %.4f s over %d runs; ratio to 4 s %.4f (goal <= 1.01)\n", sum / runs, worst,
           runs, worst / 4.0);
    return 0;
}
