#include "dtu_line.hpp"

#include <gtest/gtest.h>

#include "zeldtu.h"

namespace zt {

VirtualClock vclock;

DtuLine::DtuLine(zeldtu::dtu::Options o, bool virtual_time) {
    EXPECT_EQ(openpty(&master_, &slave_, name_, nullptr, nullptr), 0);
    if (virtual_time) {
        vclock.now = 0;
        vclock.on = true;
        vclock.give_up_at = 1e18;
        o.clock = [] { return vclock.now.load(); };
        vclock.before_advance = [this] { settle(); };
        vclock.after_advance = [this] {
            if (peer_->send_due() > 0) {
                pollfd p{slave_, POLLIN, 0};
                poll(&p, 1, 2000);  // the answer is readable before the library looks
            }
        };
    }
    peer_ = new zeldtu::dtu::Peer(master_, std::move(o));
    peer_->start();
}

DtuLine::~DtuLine() {
    vclock.on = false;
    vclock.before_advance = nullptr;
    vclock.after_advance = nullptr;
    delete peer_;
    close(master_);
    close(slave_);
}

// Every pause of the handshake follows a restart or a probe frame: wait
// until the DTU has received it.
void DtuLine::settle() {
    const size_t want = ++seen_pauses_;
    const bool ok = peer_->wait_for([want](const std::vector<Frame>& fs) {
        size_t n = 0;
        for (const auto& f : fs) n += f.cmd == DTU_CMD_RESTART || f.cmd == DTU_CMD_PROBE;
        return n >= want;
    });
    EXPECT_TRUE(ok) << "the DTU never saw the frame before pause " << want;
}

std::string DtuLine::trace() const {
    std::string s;
    for (const auto& f : peer_->frames()) {
        switch (f.cmd) {
            case DTU_CMD_RESTART: s += 'R'; break;
            case DTU_CMD_DOG: s += 'D'; break;
            case DTU_CMD_PROBE: s += 'P'; break;
            case DTU_CMD_CONFIG: s += 'C'; break;
            case DTU_CMD_DATA: s += 'd'; break;
            default: s += '?';
        }
    }
    return s;
}

void DtuLine::sync_with(int fd) {
    const size_t before = peer_->frames().size();
    ASSERT_EQ(zeldtu_dog(fd), 8);
    ASSERT_TRUE(peer_->wait_for([before](const std::vector<Frame>& fs) {
        return fs.size() > before && fs.back().cmd == DTU_CMD_DOG;
    }));
    // The marker itself is not part of what the test looks at.
}

}  // namespace zt
