// SPDX-License-Identifier: MIT
#include "dtu_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "link/frame.hpp"
#include "port/startup.hpp"
#include "zeldtu.h"

namespace zt {

VirtualClock vclock;

int real_poll(pollfd* fds, nfds_t n, int timeout_ms) {
    if (timeout_ms < 0) return ppoll(fds, n, nullptr, nullptr);
    const timespec t{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    return ppoll(fds, n, &t, nullptr);
}

DtuLine::DtuLine(zeldtu::tools::Options o, bool virtual_time) {
    EXPECT_EQ(openpty(&master_, &slave_, name_, nullptr, nullptr), 0);
    if (virtual_time) {
        vclock.now_ms = 0;
        vclock.on = true;
        vclock.give_up_at = 1e18;
        o.clock = [] { return vclock.now(); };
        vclock.before_advance = [this](unsigned s) {
            settle(s);
            if (on_pause) on_pause(s);
        };
        vclock.after_advance = [this] {
            if (peer_->send_due() > 0) {
                pollfd p{slave_, POLLIN, 0};
                poll(&p, 1, 2000);  // the answer is readable before the library looks
            }
            if (on_pause_end) on_pause_end();
        };
    }
    auto echo = std::make_unique<zeldtu::tools::EchoDtu>(o);
    echo_ = echo.get();
    auto seen = std::make_unique<FramesSeen>(std::move(echo));
    seen_ = seen.get();
    peer_ = new zeldtu::tools::Peer(master_, std::move(o), std::move(seen));
    peer_->set_events(faults_);
    peer_->start();
}

std::vector<std::string> DtuLine::faults() const { return faults_.lines(); }

void DtuLine::set_silent(bool s) {
    peer_->act([this, s](zeldtu::tools::Behaviour&, zeldtu::tools::Output&) { echo_->set_silent(s); });
}

void DtuLine::hang_up() {
    peer_->stop();
    close(master_);
    master_ = -1;
}

DtuLine::~DtuLine() {
    vclock.on = false;
    vclock.before_advance = nullptr;
    vclock.after_advance = nullptr;
    delete peer_;
    if (master_ >= 0) close(master_);
    close(slave_);
}

// The handshake pauses 2 s after a restart frame and 1 s after a probe
// (but for the twelfth probe of a cycle, which the next restart follows):
// wait until the DTU has received the frame before this pause.
void DtuLine::settle(unsigned pause_s) {
    auto count = [](const std::vector<Frame>& fs, uint8_t cmd) {
        return static_cast<size_t>(std::count_if(fs.begin(), fs.end(), [cmd](const Frame& f) { return f.cmd == cmd; }));
    };
    const bool after_restart = pause_s == zeldtu::startup::kRestartSettleSeconds;
    const uint8_t cmd = after_restart ? DTU_CMD_RESTART : DTU_CMD_PROBE;
    const size_t want = after_restart ? ++restarts_seen_ : ++probes_seen_;
    const bool ok = seen_->wait_for([&](const std::vector<Frame>& fs) { return count(fs, cmd) >= want; });
    EXPECT_TRUE(ok) << "the DTU never saw the frame before a pause of " << pause_s << " s";
    // Frames arrive in order: every probe before this restart is in as well.
    if (after_restart) probes_seen_ = count(seen_->frames(), DTU_CMD_PROBE);
}

std::string DtuLine::trace() const {
    std::string s;
    for (const auto& f : seen_->frames()) {
        const zeldtu::Command* c = zeldtu::find_command(f.cmd);
        s += c != nullptr ? c->letter : '?';
    }
    return s;
}

void DtuLine::put(const Bytes& b) {
    int before = 0;
    ioctl(slave_, FIONREAD, &before);
    ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    // The terminal hands written bytes to its other side a moment later.
    const auto limit = Clock::now() + std::chrono::seconds(5);
    for (int now = before; now < before + static_cast<int>(b.size()) && Clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ioctl(slave_, FIONREAD, &now);
    }
}

void DtuLine::sync_with(int fd) {
    const size_t before = seen_->frames().size();
    ASSERT_EQ(zeldtu_dog(fd), 8);
    ASSERT_TRUE(seen_->wait_for([before](const std::vector<Frame>& fs) {
        return fs.size() > before && fs.back().cmd == DTU_CMD_DOG;
    }));
    // The marker itself is not part of what the test looks at.
}

}  // namespace zt
