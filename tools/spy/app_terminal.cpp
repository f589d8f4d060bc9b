// SPDX-License-Identifier: MIT
#include "app_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "common/cli.hpp"

namespace zeldtu::tools {

// Gives the application a pseudo-terminal in the device's place and, when the line goes, counts
// the bytes that did not get through. What the application wrote is read from fd_, and what it has
// yet to read from keep_. The take_ methods discard what they count, and need both ends open, so
// they belong before hang_up(), with hold_writes() ahead of take_unrelayed().
bool AppTerminal::open() {
    fd_ = new_terminal("zeldtu-spy", &keep_, &name_);
    if (fd_ < 0) return false;
    // Both ends never block the relay; the terminal's own end is read only
    // at a hang-up, and its file description is the tap's alone.
    for (int fd : {fd_, keep_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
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
    // The -1 keeps a second call, such as the destructor's, from closing a number that may by then
    // be another file's.
    for (int* fd : {&fd_, &keep_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

size_t AppTerminal::unread() const {
    return bytes_waiting(keep_);
}

void AppTerminal::hold_writes() const {
    if (keep_ >= 0) tcflow(keep_, TCOOFF);
}

size_t AppTerminal::take_unrelayed() const { return take_arriving(fd_); }

size_t AppTerminal::take_unread() const { return take_arriving(keep_); }

size_t AppTerminal::take_arriving(int fd) {
    constexpr auto kSettle = std::chrono::milliseconds(5);
    const auto until = std::chrono::steady_clock::now() + kSettle;
    size_t n = 0;
    for (;;) {
        n += take_waiting(fd);
        // Rounded up: 0.4 ms left becomes a poll of 1 ms, where rounding down would give 0 and end
        // the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 || (p.revents & POLLIN) == 0) return n;
    }
}

size_t AppTerminal::take_waiting(int fd) {
    size_t n = 0;
    uint8_t buf[4096];
    for (ssize_t r; fd >= 0 && ((r = read(fd, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR));) {
        if (r > 0) n += static_cast<size_t>(r);
    }
    return n;
}

}  // namespace zeldtu::tools
