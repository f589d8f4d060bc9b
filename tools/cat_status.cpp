// SPDX-License-Identifier: MIT
#include "cat_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/link_counters.hpp"

namespace zeldtu::cat {
namespace {

using tools::LinkCounters;

constexpr auto kEvery = std::chrono::seconds(1);

// Process-wide, as the counters are: the exit's write may come from a
// signal handler, which reaches it here without allocating.
struct Status {
    bool on = false;
    std::string path, tmp;
    LinkCounters written{};  // as last written
    bool woke = false;       // the client woke since the last look
    Clock::time_point next{};
    bool failure_said = false;
};
Status status;

LinkCounters counters_now() {
    LinkCounters c{};
    zeldtu_counters(&c, sizeof c);
    return c;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The object and a newline into the file beside FILE, which then replaces
// it.  Only calls a signal handler may make.
bool write_status(const LinkCounters& c) {
    char json[tools::counters_json_max() + 1];
    size_t n = tools::counters_json(c, json);
    json[n++] = '\n';
    const int fd = open(status.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_all(fd, json, n);
    if (close(fd) != 0 || !ok) return false;
    return rename(status.tmp.c_str(), status.path.c_str()) == 0;
}

}  // namespace

bool status_open(const char* path) {
    status.path = path;
    status.tmp = status.path + ".tmp";
    status.written = counters_now();
    if (!write_status(status.written)) return false;
    status.on = true;
    return true;
}

void status_tick(Clock::time_point now) {
    if (!status.on) return;
    status.woke = true;
    if (now < status.next) return;
    status.woke = false;
    const LinkCounters c = counters_now();
    if (memcmp(&c, &status.written, sizeof c) == 0) return;
    status.next = now + kEvery;
    if (write_status(c)) {
        status.written = c;
    } else if (!status.failure_said) {
        fprintf(stderr, "zeldtu-cat: --status %s: %s (tried again each second)\n", status.path.c_str(), strerror(errno));
        status.failure_said = true;
    }
}

Clock::time_point status_due() { return status.on && status.woke ? status.next : Clock::time_point::max(); }

void status_at_exit() {
    if (status.on) write_status(counters_now());
}

}  // namespace zeldtu::cat
