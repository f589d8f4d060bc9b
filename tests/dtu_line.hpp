// A pseudo-terminal with a software DTU on its master side, and a virtual
// clock for the library's long pauses.  Test binaries that use the clock
// define sleep() through ZT_VIRTUAL_SLEEP (see startup_test.cpp).
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <string>

#include "dtu/peer.hpp"
#include "fixtures.hpp"

namespace zt {

using zeldtu::dtu::Frame;

// The library's sleep() in this binary: on the virtual clock it returns at
// once, after the DTU has dealt with what was written before it.
struct VirtualClock {
    std::atomic<bool> on{false};
    std::atomic<double> now{0};
    std::function<void()> before_advance;  // runs before the clock moves on
    std::function<void()> after_advance;   // runs after it moved on
    double give_up_at = 1e18;              // virtual time at which to leave the call
    jmp_buf* escape = nullptr;
};
extern VirtualClock vclock;

class DtuLine {
public:
    explicit DtuLine(zeldtu::dtu::Options o = {}, bool virtual_time = true);
    ~DtuLine();
    const char* path() const { return name_; }
    int slave() const { return slave_; }
    zeldtu::dtu::Peer& dtu() { return *peer_; }
    // The commands of the frames the DTU received, as letters: R restart,
    // D keep-alive, P probe, C configuration, d data, ? other.
    std::string trace() const;
    // Waits until the DTU has received a keep-alive sent as a marker, so that
    // everything written before it has been recorded.
    void sync_with(int fd);

private:
    void settle();
    int master_ = -1, slave_ = -1;
    char name_[128] = {};
    zeldtu::dtu::Peer* peer_ = nullptr;
    size_t seen_pauses_ = 0;
};

}  // namespace zt
