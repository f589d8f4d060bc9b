// SPDX-License-Identifier: MIT
// The simulated DTU's line as a USB adapter's is: a pseudo-terminal that can
// be unplugged (its terminal closed, so that the application sees the
// hang-up) and plugged in again (a new terminal, where a DTU just powered up
// answers), with a symbolic link that names whichever terminal is plugged in,
// as udev's /dev/serial/by-id names do.  A terminal's number is soon
// another's on a busy machine: the link goes before its terminal does, so
// that an application looking for its device never finds another's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/stable_link.hpp"
#include "dtu.hpp"
#include "peer.hpp"

namespace zeldtu::tools {

struct Unplug {
    static constexpr double kUntilReplug = -1;
    double at = 0;       // seconds since the simulator started
    double seconds = kUntilReplug;  // how long the line stays away
};

// "AT[,FOR]", seconds with fractions: what --unplug takes.
bool parse_unplug(const char* s, Unplug& out);

class Plug {
public:
    using MakeDtu = std::function<std::unique_ptr<Peer>(int fd)>;
    // link: null for none; schedule: in any order.
    Plug(const char* tool, const char* link, std::vector<Unplug> schedule, DtuEvents& events);
    ~Plug();  // the link removed, the terminal closed
    Plug(const Plug&) = delete;
    Plug& operator=(const Plug&) = delete;

    // The first terminal: its path printed on standard output (as each
    // new one's is), the link made.  False (said) when not.
    bool open();
    // A DTU from make on the terminal, unless one is there: done before the
    // line is said to be there, so that a command that follows finds it.
    void power_up(const MakeDtu& make);
    // Serves the line, a DTU from make on each terminal, until stop becomes
    // readable (true), or a new terminal cannot be had (false, said).
    // SIGUSR1 unplugs it until SIGUSR2.
    bool serve(int stop, const MakeDtu& make);

    // From any thread: the line goes, for seconds (Unplug::kUntilReplug:
    // until replug()); or comes back now.
    void unplug(double seconds = Unplug::kUntilReplug);
    // new_name: under a path the last terminal did not have (a new
    // terminal may otherwise be given the number the last one had).
    void replug(bool new_name = false);
    // Runs fn with the DTU plugged in now, as Peer::act does; false while
    // unplugged.
    bool act(const std::function<void(Behaviour&, Output&)>& fn);
    // Runs fn on the DTU plugged in now, which stays while it runs; false
    // while unplugged.
    bool with_dtu(const std::function<void(Peer&)>& fn);
    // The terminal plugged in (or last plugged in), for the line's first
    // path once open() has made it.
    const std::string& device() const { return device_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Request {
        char what;  // 'u' unplug, 'r' replug, 'n' replug under a new name, 's' stop
        double seconds;
    };
    Request wait(int stop, Clock::time_point until) const;
    Request wait_plugged(int stop);
    Request wait_unplugged(int stop, double seconds);
    bool plug_in(bool new_name = false);
    void hold_writes() const;
    size_t unread_in_terminal() const;
    void take_away();
    void pass_over_missed();
    void point_link();
    double now() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }

    const char* tool_;
    StableLink link_;
    std::vector<Unplug> schedule_;
    size_t next_ = 0;  // the next unplug of the schedule
    DtuEvents& events_;
    int master_ = -1, keep_ = -1;
    std::string device_;
    int requests_[2] = {-1, -1};
    std::mutex m_;  // the DTU, for act()
    std::unique_ptr<Peer> dtu_;
    const Clock::time_point t0_ = Clock::now();
};

}  // namespace zeldtu::tools
