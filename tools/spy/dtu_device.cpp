// SPDX-License-Identifier: MIT
#include "dtu_device.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "port/port.hpp"

namespace zeldtu::tools {

// Judges a path by its own node, without following a link, and retries opening it until that works
// or the stop descriptor has an event. A path that cannot be examined counts as one that returns.
bool comes_back(const char* device) {
    struct stat st {};
    if (lstat(device, &st) != 0 || S_ISLNK(st.st_mode)) return true;
    constexpr unsigned kPtySlaveFirst = 136, kPtySlaveLast = 143;  // Unix98 pseudo-terminals
    return !(S_ISCHR(st.st_mode) && major(st.st_rdev) >= kPtySlaveFirst && major(st.st_rdev) <= kPtySlaveLast);
}

int wait_for_device(const char* device, int stop) {
    constexpr int kLookMs = 250;
    for (;;) {
        if (access(device, R_OK | W_OK) == 0) {
            const int fd = zeldtu::open_port(device);
            if (fd >= 0) return fd;
        }
        // The poll is also the pause between looks, so a stop cuts it short.
        pollfd p{stop, POLLIN, 0};
        if (poll(&p, 1, kLookMs) > 0) return -1;
    }
}

}  // namespace zeldtu::tools
