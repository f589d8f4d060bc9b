// SPDX-License-Identifier: MIT
#include "wake.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace zeldtu::tools {

WakePipe::~WakePipe() {
    for (int fd : fd_) {
        if (fd >= 0) close(fd);
    }
}

bool WakePipe::open() { return fd_[0] >= 0 || pipe2(fd_, O_CLOEXEC | O_NONBLOCK) == 0; }

void WakePipe::wake() const {
    const char c = 0;
    if (write(fd_[1], &c, 1) < 0) {
        // Full (or not open): nothing more to tell.
    }
}

void WakePipe::drain() const {
    char buf[64];
    while (read(fd_[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace zeldtu::tools
