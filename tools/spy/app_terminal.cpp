// SPDX-License-Identifier: MIT
#include "app_terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/cli.hpp"

namespace zeldtu::tools {

bool AppTerminal::open() {
    fd_ = new_terminal("zeldtu-spy", &keep_, &name_);
    if (fd_ < 0) return false;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::string why;
    if (!link_.point_to(name_, why)) {
        fprintf(stderr, "zeldtu-spy: --link %s\n", why.c_str());
        return false;
    }
    // Said once the link is there.
    say_path(say_to_, name_);
    return true;
}

void AppTerminal::hang_up() {
    link_.remove();
    for (int* fd : {&fd_, &keep_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

size_t AppTerminal::unread() const {
    int n = 0;
    return keep_ >= 0 && ioctl(keep_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

size_t AppTerminal::take_unrelayed() const {
    size_t n = 0;
    uint8_t buf[4096];
    for (ssize_t r; fd_ >= 0 && ((r = read(fd_, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR));) {
        if (r > 0) n += static_cast<size_t>(r);
    }
    return n;
}

}  // namespace zeldtu::tools
