// SPDX-License-Identifier: MIT
// A pipe that wakes a thread waiting in poll(): what another thread (or a
// signal handler) has for it is then looked at without a timed wait.
#pragma once

namespace zeldtu::tools {

class WakePipe {
public:
    WakePipe() = default;
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // Both ends non-blocking, closed on exec.  False if no pipe was had.
    bool open();
    // The end to poll for POLLIN; -1 before open() (poll() passes over it).
    int fd() const { return fd_[0]; }
    // Safe in a signal handler.  A full pipe has wake-ups enough waiting.
    void wake() const;
    // Takes what wake() wrote, so that the next poll waits again.
    void drain() const;

private:
    int fd_[2] = {-1, -1};
};

}  // namespace zeldtu::tools
