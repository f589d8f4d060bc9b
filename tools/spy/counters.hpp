// SPDX-License-Identifier: MIT
// The kernel's error counters of a serial device (TIOCGICOUNT): overruns,
// framing and parity errors, buffer overruns, breaks.  A real UART keeps
// them; a pseudo-terminal or a USB adapter whose driver has none does not,
// which is said rather than shown as zeros.
#pragma once

#include <chrono>
#include <string>

namespace zeldtu::tools {

class SerialCounters {
public:
    // How often they are looked at, and the fault a change is told as.
    static constexpr std::chrono::seconds kEvery{1};
    static constexpr const char* kFault = "serial errors";

    // Starts counting from fd's counters now; false where it has none.
    bool start(int fd);
    // What rose since the last look ("overrun +2, framing +1"); empty when
    // nothing did (or there are no counters).
    std::string changed();
    // "overrun 0, framing 1, parity 0, buffer overrun 0, breaks 0" since
    // start, or why there are none.
    std::string summary() const;

    struct Counts {
        long overrun = 0, frame = 0, parity = 0, buf_overrun = 0, brk = 0;
    };
    // The rises since start, as of the last look; false where there are
    // no counters.
    bool since_start(Counts& out) const;
    // The rises from a to b, as changed() says them.
    static std::string rises(const Counts& a, const Counts& b);

private:
    bool read(Counts& c) const;

    int fd_ = -1;
    bool have_ = false;
    Counts first_, last_;
};

}  // namespace zeldtu::tools
