// SPDX-License-Identifier: MIT
#include "tap_summary.hpp"

#include "common/describe.hpp"

namespace zeldtu::tools {

namespace {

// Turns the counts gathered by the timeline into two forms: text lines pushed to the outlet, and a
// Summary structure for the events. Both functions walk kWays and read the same tally and serial
// counters, so the two reports agree when called one after the other. Neither changes the counts,
// so whatever still has to be told of the line must be tallied before they are called.
constexpr const Way* kWays[] = {&kToDtu, &kToApp};

// "name 1, name 2" of counts by name.
template <class Counts>
std::string counts_line(const Counts& counts) {
    std::string s;
    for (const auto& [name, n] : counts) s += (s.empty() ? "" : ", ") + name + " " + std::to_string(n);
    return s;
}

// "136 frames (data 136, probe 1)".
std::string frames_line(const WayTally& way) {
    std::string by;
    for (size_t cmd = 0; cmd < way.frames.size(); ++cmd) {
        // The index into frames is the command byte itself, so entries come out in order of that
        // byte and commands not seen take no room.
        if (way.frames[cmd] == 0) continue;
        by += std::string(by.empty() ? "" : ", ") + command_name(static_cast<uint8_t>(cmd)) + " " + std::to_string(way.frames[cmd]);
    }
    return std::to_string(way.frames_total()) + " frames" + (by.empty() ? "" : " (" + by + ")");
}

}  // namespace

void write_summary(LineOutlet& out, std::chrono::duration<double> elapsed, const TapTally& tally, const SerialCounters& serial) {
    out.pushf("summary after %.1f s", elapsed.count());
    for (const Way* way : kWays) {
        const WayTally& t = tally.of(*way);
        out.pushf("  %s: %s, %ld bytes", way->label, frames_line(t).c_str(), t.bytes);
        // Zero is left unsaid here, while summary_figures stores it, so each way has an entry
        // there.
        if (t.left > 0) out.pushf("  %s: %ld bytes read and never passed on", way->label, t.left);
    }
    const std::string faults = counts_line(tally.faults());
    out.pushf("  faults: %s", faults.empty() ? "none" : faults.c_str());
    out.pushf("  serial counters: %s", serial.summary().c_str());
    out.pushf("  as the library counts: %s", counts_line(tally.link_counts(serial)).c_str());
    // Read after the pushes above, so that lines dropped by then are in the figure.
    if (const uint64_t dropped = out.dropped()) {
        out.pushf("  timeline: %llu lines dropped, its reader fell behind", static_cast<unsigned long long>(dropped));
    }
}

TapEvents::Summary summary_figures(const TapTally& tally, const SerialCounters& serial, uint64_t timeline_dropped) {
    TapEvents::Summary sum;
    for (const Way* way : kWays) {
        const WayTally& t = tally.of(*way);
        sum.frames[way->label] = t.frames_total();
        sum.bytes[way->label] = t.bytes;
        sum.never_passed_on[way->label] = t.left;
    }
    sum.faults = tally.faults();
    sum.link = tally.link_counts(serial);
    sum.timeline_dropped = timeline_dropped;
    return sum;
}

}  // namespace zeldtu::tools
