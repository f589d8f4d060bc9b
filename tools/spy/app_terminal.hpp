// SPDX-License-Identifier: MIT
// The tap's application side: a new pseudo-terminal, its path said (and
// linked), and hung up when the DTU's device goes, as the unplug would
// have.  Its terminal side is kept open too, so that the line stays up
// between applications.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/stable_link.hpp"

namespace zeldtu::tools {

class AppTerminal {
public:
    // link: --link's path, or null; say_to: where the terminal's path is said.
    AppTerminal(const char* link, FILE* say_to) : link_(link != nullptr ? link : ""), say_to_(say_to) {}
    ~AppTerminal() { hang_up(); }
    AppTerminal(const AppTerminal&) = delete;
    AppTerminal& operator=(const AppTerminal&) = delete;

    // A new terminal, linked, then said.  False (said) when it cannot be.
    bool open();
    // The link goes first (see StableLink::remove).
    void hang_up();
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Bytes passed on to the application's terminal that it has not read.
    size_t unread() const;
    // Takes back what was passed on to the application's terminal and not
    // read, and what reaches it within 5 ms: once taken the application
    // cannot read any of it before the hang-up, so that what is said
    // unread is exactly what it never got.  How many bytes that was.
    size_t take_unread() const;
    // Stops the application's writes where they are (output suspended, as
    // by tcflow): what it writes from now on waits, and fails once the
    // terminal hangs up, so that nothing more is taken that cannot reach
    // the DTU.
    void hold_writes() const;
    // Takes what the application wrote that the tap has not read (it can go
    // nowhere).  Bytes a write handed to the terminal reach its reader a
    // moment later: with the writes held, what arrives within 5 ms is taken
    // too, which would otherwise go with the hang-up unsaid while the
    // application counts it written.  How many bytes that was.
    size_t take_unrelayed() const;

private:
    // What can be read from fd now, and what arrives there within 5 ms.
    static size_t take_arriving(int fd);
    static size_t take_waiting(int fd);
    StableLink link_;
    FILE* say_to_;
    int fd_ = -1, keep_ = -1;
    std::string name_;
};

}  // namespace zeldtu::tools
