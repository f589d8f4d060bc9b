// SPDX-License-Identifier: MIT
#include "tally.hpp"

#include <string_view>

#include "common/vocabulary.hpp"
#include "link/frame.hpp"

namespace zeldtu::tools {

long WayTally::frames_total() const {
    long total = 0;
    for (const long n : frames) total += n;
    return total;
}

// The application's frames as its writer counts them, the DTU's as its
// receiver does.
void TapTally::frame(const Way& way, uint8_t cmd, std::span<const uint8_t> payload) {
    ++of(way).frames[cmd];
    if (way.host_writes()) {
        ++link_.frames_sent;
        link_.bytes_sent += payload.size() + zeldtu::kHeaderSize;
    } else if (cmd == DTU_CMD_DATA && payload.empty()) {
        ++link_.empty_data_frames;
    } else if (cmd == DTU_CMD_DATA) {
        ++link_.data_frames_received;
        link_.payload_bytes_received += payload.size();
    }
}

void TapTally::recognised(const Way& way, const char* fault, std::span<const uint8_t> bytes) {
    const std::string_view n(fault);
    if (way.host_writes()) {
        if (n == fault::kCutShort) ++link_.frames_short;
    } else if (n == fault::kStray) {
        link_.bytes_skipped += bytes.size();
    } else if (n == fault::kBadSum) {
        ++link_.headers_bad_check;
    } else if (n == fault::kRejected) {
        ++link_.headers_bad_command;
    }
}

// The counts by zeldtu_counters' names, but for what only the application
// knows (a frame split by its stall, the restarts its receiver sent of all
// it sent) and the kernel's where the device keeps none.
LinkCounts TapTally::link_counts(const SerialCounters& serial) const {
    LinkCounters c = link_;
    SerialCounters::Counts k;
    const bool counted = serial.since_start(k);
    if (counted) {
        c.serial_overrun = static_cast<uint64_t>(k.overrun);
        c.serial_framing = static_cast<uint64_t>(k.frame);
        c.serial_parity = static_cast<uint64_t>(k.parity);
        c.serial_buffer_overrun = static_cast<uint64_t>(k.buf_overrun);
        c.serial_breaks = static_cast<uint64_t>(k.brk);
    }
    LinkCounts counts;
    for (const auto& [name, field] : kLinkCounters) {
        const std::string_view n(name);
        if (n == "frames_split" || n == "longest_stall_ms" || n == "restarts_sent") continue;
        if (!counted && n.starts_with("serial_")) continue;
        counts.emplace_back(name, c.*field);
    }
    return counts;
}

}  // namespace zeldtu::tools
