// SPDX-License-Identifier: MIT
#include "quiet.hpp"

#include <sys/ioctl.h>

namespace zeldtu::tools {

bool QuietLine::quiet(Clock::time_point now) const {
    if (now < quiet_from()) return false;
    int waiting = 0;
    return ioctl(fd_, FIONREAD, &waiting) != 0 || waiting == 0;
}

}  // namespace zeldtu::tools
