// SPDX-License-Identifier: MIT
// What the timeline counts for its summary: each direction's frames by
// command and its bytes, the faults by name, and the library's link
// counters as the tap sees them.  It keeps the counts; the summary
// (tap_summary) says them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "common/link_counters.hpp"
#include "counters.hpp"
#include "relay.hpp"

namespace zeldtu::tools {

// One direction's counts.
struct WayTally {
    long bytes = 0;  // passed on
    long left = 0;   // read and never passed on
    std::array<long, 256> frames{};  // by command
    long frames_total() const;
};

class TapTally {
public:
    void passed_on(const Way& way, size_t n) { of(way).bytes += static_cast<long>(n); }
    void never_passed_on(const Way& way, size_t n) { of(way).left += static_cast<long>(n); }
    void frame(const Way& way, uint8_t cmd, std::span<const uint8_t> payload);
    // Any fault the timeline tells, the tap's own rules' included.
    void fault(const char* name) { ++faults_[name]; }
    // A fault the recogniser found in bytes, as the application's writer or
    // the DTU's receiver counts it.
    void recognised(const Way& way, const char* fault, std::span<const uint8_t> bytes);
    void hung_up() { ++link_.hangups; }

    const WayTally& of(const Way& way) const { return way.host_writes() ? to_dtu_ : to_app_; }
    const std::map<std::string, long>& faults() const { return faults_; }
    // The counts by zeldtu_counters' names, with the kernel's serial
    // counters where the device keeps them.
    LinkCounts link_counts(const SerialCounters& serial) const;

private:
    WayTally& of(const Way& way) { return way.host_writes() ? to_dtu_ : to_app_; }

    WayTally to_dtu_, to_app_;
    std::map<std::string, long> faults_;
    // What the tap counts of what the library counts (zeldtu_counters): the
    // application's frames and the DTU's as its receiver sees them.
    LinkCounters link_{};
};

}  // namespace zeldtu::tools
