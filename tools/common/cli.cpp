// SPDX-License-Identifier: MIT
#include "cli.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/speed.hpp"
#include "wake.hpp"

namespace zeldtu::tools {

// Chooses the base itself, since strtol's base 0 would read "010" as octal. The out parameter is
// written only on success, so a caller's default survives a refusal. With lo 0 and hi 255, "0x1F"
// reaches strtol as "1F" and gives 31, while "256" and "12a" are refused.
bool parse_number(const char* s, long lo, long hi, long& out) {
    if (s == nullptr) return false;
    const bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* digits = hex ? s + 2 : s;
    // Digits only: no sign, no blanks, nothing after them.
    if (hex ? !isxdigit(static_cast<unsigned char>(*digits)) : !isdigit(static_cast<unsigned char>(*digits))) return false;
    char* end = nullptr;
    // strtol reports overflow through errno and leaves it alone on success, so an old value has to
    // be cleared first. The LONG_MAX it returns on overflow could still lie within lo..hi.
    errno = 0;
    const long v = strtol(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The results are set only once all three characters have passed. "7e2" gives 7 data bits, parity
// 2 ('e' is raised to 'E', at index 2 of the letters) and 2 stop bits.
bool parse_line(const std::string& s, int& data_bits, int& parity, int& stop_bits) {
    static constexpr char kParityLetters[] = "NOESM";
    if (s.size() != 3 || s[0] < '5' || s[0] > '8' || (s[2] != '1' && s[2] != '2')) return false;
    const char* p = strchr(kParityLetters, toupper(static_cast<unsigned char>(s[1])));
    // strchr also finds the string's closing null, so a null byte in the middle would otherwise
    // pass as parity 5.
    if (p == nullptr || *p == '\0') return false;
    data_bits = s[0] - '0';
    parity = static_cast<int>(p - kParityLetters);
    stop_bits = s[2] - '0';
    return true;
}

bool ensure_std_descriptors() {
    // Upward, so that every lower number is already open when a gap is met and the lowest free
    // number is fd itself.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number: the closed one.
        const int n = open("/dev/null", O_RDWR);
        if (n != fd) {
            if (n >= 0) close(n);
            return false;
        }
    }
    return true;
}

namespace {
WakePipe stop_pipe;  // for the process's life: the handler may run at any time

void on_stop_signal(int) { stop_pipe.wake(); }
}  // namespace

int stop_signal_fd() {
    // The pipe comes before the handlers: a signal arriving in between would have nothing to wake.
    if (!stop_pipe.open()) return -1;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stop_pipe.fd();
}

bool die_with_parent(const char* tool) {
    // Taken before the request, to be compared with the parent seen after it.
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        fprintf(stderr, "%s: --die-with-parent: %s\n", tool, strerror(errno));
        return false;
    }
    // A parent that died before the request leaves the tool with another:
    // no signal will come.
    if (getppid() != parent) {
        fprintf(stderr, "%s: --die-with-parent: the parent has gone\n", tool);
        return false;
    }
    return true;
}

bool device_opens(const char* tool, const char* device) {
    // O_NOCTTY keeps a terminal from becoming the tool's controlling one; O_NONBLOCK keeps the
    // open from waiting for a carrier.
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "%s: %s: %s\n", tool, device, strerror(errno));
        return false;
    }
    close(fd);
    return true;
}

bool set_line(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    cfsetispeed(&t, kLinkSpeed);
    cfsetospeed(&t, kLinkSpeed);
    // CLOCAL makes the terminal ignore the modem status lines, and CREAD turns its receiver on.
    t.c_cflag |= CREAD | CLOCAL | CRTSCTS;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

size_t bytes_waiting(int fd) {
    int n = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

int new_terminal(const char* tool, int* keep, std::string* name) {
    int fd = -1;
    char path[256];
    if (openpty(&fd, keep, path, nullptr, nullptr) != 0) {
        fprintf(stderr, "%s: cannot open a pseudo-terminal: %s\n", tool, strerror(errno));
        return -1;
    }
    set_line(*keep);
    *name = path;
    return fd;
}

int open_fd_or_file(const char* tool, const char* option, const char* arg, bool for_writing) {
    if (strcmp(arg, "-") == 0 && !for_writing) return STDIN_FILENO;
    // All digits always means a descriptor; a file with such a name has to be given as a path,
    // "./3" for one called 3.
    if (arg[0] != '\0' && strspn(arg, "0123456789") == strlen(arg)) {
        const int fd = atoi(arg);
        const int flags = fcntl(fd, F_GETFL);
        const int want = for_writing ? O_WRONLY : O_RDONLY;
        // O_RDONLY is 0 and cannot be tested as a bit, so the whole access mode is compared. A
        // descriptor open both ways serves either use.
        if (flags < 0 || ((flags & O_ACCMODE) != want && (flags & O_ACCMODE) != O_RDWR)) {
            fprintf(stderr, "%s: %s %s: not a descriptor open for %s\n", tool, option, arg, for_writing ? "writing" : "reading");
            return -1;
        }
        // The caller gets the same descriptor, not a duplicate; from here on, programs the tool
        // executes do not inherit it.
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    int fd = -1;
    if (for_writing) {
        fd = open(arg, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else {
        // A FIFO is opened for writing too, so that the writers that come and
        // go are not the end of the commands.
        struct stat st {};
        const bool fifo = stat(arg, &st) == 0 && S_ISFIFO(st.st_mode);
        fd = open(arg, (fifo ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    }
    if (fd < 0) fprintf(stderr, "%s: %s %s: %s\n", tool, option, arg, strerror(errno));
    return fd;
}

void say_path(FILE* to, const std::string& path) {
    fprintf(to, "%s\n", path.c_str());
    // Into a pipe or a file stdio buffers whole blocks, and a reader waiting for the path would
    // not see it yet.
    fflush(to);
}

}  // namespace zeldtu::tools
