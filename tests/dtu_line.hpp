// SPDX-License-Identifier: MIT
// A pseudo-terminal with a software DTU on its master side, and a virtual
// clock for the library's long pauses.  Test binaries that use the clock
// define poll() (see startup_test.cpp): the start-up's pauses are waits on
// the port.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <ctime>
#include <functional>
#include <string>

#include "dtu_faults.hpp"
#include "fixtures.hpp"
#include "frames_seen.hpp"
#include "sim/echo_dtu.hpp"
#include "sim/peer.hpp"

namespace zt {

using zeldtu::tools::Frame;

// The library's long pauses in this binary: on the virtual clock they return
// at once, after the DTU has dealt with what was written before them.
struct VirtualClock {
    std::atomic<bool> on{false};
    std::atomic<int> now_ms{0};  // an int: 8-byte atomics need libatomic on 32-bit MIPS
    double now() const { return now_ms.load() / 1000.0; }
    void advance(unsigned s) { now_ms += static_cast<int>(s) * 1000; }
    std::function<void(unsigned)> before_advance;  // runs before the clock moves on by s
    std::function<void()> after_advance;   // runs after it moved on
    double give_up_at = 1e18;              // virtual time at which to leave the call
    jmp_buf* escape = nullptr;
};
extern VirtualClock vclock;

// The C library's poll, for a binary that defines its own.
int real_poll(pollfd* fds, nfds_t n, int timeout_ms);

class DtuLine {
public:
    explicit DtuLine(zeldtu::tools::Options o = {}, bool virtual_time = true);
    ~DtuLine();
    const char* path() const { return name_; }
    int slave() const { return slave_; }
    zeldtu::tools::Peer& dtu() { return *peer_; }
    // The frames the DTU received, as FramesSeen keeps them.
    std::vector<Frame> frames() const { return seen_->frames(); }
    bool wait_for(const std::function<bool(const std::vector<Frame>&)>& pred) const { return seen_->wait_for(pred); }
    void before_each(std::function<void(const Frame&)> f) { seen_->before_each(std::move(f)); }
    // The echoing DTU's probes go unanswered while silent.
    void set_silent(bool s);
    // The commands of the frames the DTU received, as letters: R restart,
    // D keep-alive, P probe, C configuration, d data, ? other.
    std::string trace() const;
    // Waits until the DTU has received a keep-alive sent as a marker, so that
    // everything written before it has been recorded.
    void sync_with(int fd);
    // Bytes of the DTU's own, written at once beside its queue; returns once
    // the library's end can read them all.
    void put(const Bytes& b);
    // Called as each of the handshake's pauses begins, once the DTU has seen
    // the frame before it, with the pause in seconds (virtual time only).
    std::function<void(unsigned)> on_pause;
    // Called as each pause ends, once what the DTU answered is readable.
    std::function<void()> on_pause_end;
    // The far end goes away: the DTU stops and the terminal's master closes,
    // which the library's end sees as a hang-up.
    void hang_up();
    // What the DTU gave up or skipped of the library's bytes.  The library
    // sends only whole frames; a frame given up means its sending thread was
    // held up in the middle of one (a busy machine), and the line says so as
    // it goes, so that a check failing for it is seen to.
    std::vector<std::string> faults() const;

private:
    void settle(unsigned pause_s);
    int master_ = -1, slave_ = -1;
    char name_[128] = {};
    zeldtu::tools::Peer* peer_ = nullptr;
    zeldtu::tools::EchoDtu* echo_ = nullptr;  // the DTU's behaviour, inside seen_
    FramesSeen* seen_ = nullptr;
    size_t restarts_seen_ = 0, probes_seen_ = 0;
    DtuFaults faults_{true};
};

}  // namespace zt
