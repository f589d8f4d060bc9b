// SPDX-License-Identifier: MIT
// Serial port set-up and close.  The changes made to the terminal settings
// are a fixed list, not a general make-raw: flags outside it keep whatever
// the device had.
#include "port/port.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "link/counters.hpp"
#include "link/link.hpp"
#include "port/speed.hpp"
#include "sys.hpp"
#include "zeldtu.h"

namespace zeldtu {
namespace {

// Line-ending translation and software flow control would alter frame bytes.
void stop_translation(termios& t) {
    t.c_oflag &= ~static_cast<tcflag_t>(ONLCR | OCRNL);
    t.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL | IXON);
}

int apply(int fd, const termios& t) {
    return sys::retry_eintr([&] { return tcsetattr(fd, TCSANOW, &t); });
}

// Flushing and setting the speed codes in the record cannot fail in a way
// that matters here: tcsetattr() reports what the device refuses.
void set_link_speed(int fd, termios& t) {
    tcflush(fd, TCIOFLUSH);
    cfsetispeed(&t, kLinkSpeed);
    cfsetospeed(&t, kLinkSpeed);
    if (apply(fd, t) != 0) {
        perror("tcsetattr fd1");
        return;
    }
    tcflush(fd, TCIOFLUSH);
}

void set_raw_mode(int fd, termios& t) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON | IXOFF | INLCR);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
    tcflush(fd, TCIFLUSH);
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;
    if (apply(fd, t) != 0) perror("SetupSerial 3");
}

void configure(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) t = termios{};  // not a terminal: start from nothing
    stop_translation(t);
    set_link_speed(fd, t);
    if (tcgetattr(fd, &t) != 0) {
        perror("SetupSerial 1");
        return;
    }
    set_raw_mode(fd, t);
}

}  // namespace

int open_port(const char* path) {
    if (path == nullptr || path[0] == '\0') return -1;
    const int fd = sys::retry_eintr([&] { return open(path, O_RDWR | O_NOCTTY); });
    if (fd == -1) return -1;
    configure(fd);
    // Descriptor 0 means "no port" to the writer, so it is never handed out.
    if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0 || fd < 1) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace zeldtu

extern "C" int zeldtu_destroy(int fd) {
    zeldtu::forget_port(fd);  // a new port that gets the same number starts clean
    zeldtu::stop_counting(fd);
    close(fd);  // not retried on EINTR: Linux releases the descriptor regardless
    return 0;
}
