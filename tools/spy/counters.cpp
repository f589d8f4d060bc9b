// SPDX-License-Identifier: MIT
#include "counters.hpp"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <array>
#include <utility>

namespace zeldtu::tools {

namespace {

// Each counter with its name, in the order they are said.
constexpr std::array<std::pair<long SerialCounters::Counts::*, const char*>, 5> kNamed{{
    {&SerialCounters::Counts::overrun, "overrun"},
    {&SerialCounters::Counts::frame, "framing"},
    {&SerialCounters::Counts::parity, "parity"},
    {&SerialCounters::Counts::buf_overrun, "buffer overrun"},
    {&SerialCounters::Counts::brk, "breaks"},
}};

}  // namespace

// Reads a serial device's error counters from the kernel and tells them as differences. start()
// takes the first reading and reports whether there are any; changed() reads again and names what
// moved since the reading before. summary() and since_start() read nothing themselves: they
// subtract the first reading from the last one changed() took, so changed() has to be called
// before them for figures that are up to date.
bool SerialCounters::read(Counts& c) const {
    serial_icounter_struct k{};
    if (ioctl(fd_, TIOCGICOUNT, &k) != 0) return false;
    // Filled by position, so this order must stay that of the fields in Counts.
    c = {k.overrun, k.frame, k.parity, k.buf_overrun, k.brk};
    return true;
}

bool SerialCounters::start(int fd) {
    fd_ = fd;
    have_ = read(first_);
    last_ = first_;
    return have_;
}

std::string SerialCounters::rises(const Counts& a, const Counts& b) {
    std::string s;
    for (const auto& [field, name] : kNamed) {
        if (b.*field == a.*field) continue;
        s += (s.empty() ? "" : ", ") + std::string(name) + " +" + std::to_string(b.*field - a.*field);
    }
    return s;
}

std::string SerialCounters::changed() {
    Counts now;
    // A failed reading leaves last_ alone, so the next good one also tells what rose in the
    // meantime.
    if (!have_ || !read(now)) return "";
    std::string s = rises(last_, now);
    last_ = now;
    return s;
}

bool SerialCounters::since_start(Counts& out) const {
    if (!have_) return false;
    for (const auto& named : kNamed) out.*named.first = last_.*named.first - first_.*named.first;
    return true;
}

std::string SerialCounters::summary() const {
    if (!have_) return "none (the DTU's device keeps none: a pseudo-terminal, or a driver without them)";
    std::string s;
    for (const auto& [field, name] : kNamed) s += (s.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(last_.*field - first_.*field);
    return s;
}

}  // namespace zeldtu::tools
