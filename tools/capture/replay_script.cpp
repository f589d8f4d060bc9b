// SPDX-License-Identifier: MIT
#include "replay_script.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "link/frame.hpp"

namespace zeldtu::tools {

namespace {

// Times in the capture are taken within about 36,000 years of its first
// record, so that the difference of any two fits: a capture can hold any
// time at all.
constexpr double kFarUs = 1152921504606846976.0;  // 2^60

// Microseconds from the capture's first record.
int64_t since(const timeval& first, const timeval& at) {
    const double us = seconds_between(first, at) * 1e6;
    return std::llround(std::clamp(std::isnan(us) ? 0.0 : us, -kFarUs, kFarUs));
}

}  // namespace

int FrameNumbering::next(uint8_t cmd) {
    if (cmd == DTU_CMD_RESTART) {
        since_restart.fill(0);
        after_restart = true;
    } else if (cmd == DTU_CMD_PROBE && after_restart) {
        data = 0;
        ++startups;
        after_restart = false;
    }
    if (cmd != DTU_CMD_DATA) return ++since_restart[cmd];
    after_restart = false;
    return ++data;
}

ReplayScript ReplayScript::of(std::vector<Record> records) {
    ReplayScript s;
    for (Record& r : records) s.add(std::move(r));
    return s;
}

// The smallest records a file holds: a pcap record header, a direction byte
// and one byte; an application's frame has a frame header.  The room asked
// for is about four times the file's, in address space only: where that
// does not fit (a 32-bit board, a large file) the vectors grow as they go.
void ReplayScript::reserve(uint64_t file_bytes) {
    if (file_bytes > SIZE_MAX / 16) return;
    const auto n = static_cast<size_t>(file_bytes);
    dtu_.reserve(n / 18);
    frames_.reserve(n / 25);
    data_.reserve(n / 25);
    bytes_.reserve(n);
}

void ReplayScript::add(Record&& rec) {
    if (total_++ == 0) first_ = rec.at;
    const int64_t at = since(first_, rec.at);
    const auto place = static_cast<uint32_t>(total_);
    const auto next_dtu = static_cast<uint32_t>(dtu_.size());
    if (rec.to == Side::dtu) {
        const int command = rec.command();
        if (command < 0) return;  // bytes of a fault: nothing to tie to
        const auto cmd = static_cast<uint8_t>(command);
        // A capture that begins after its restart is taken to begin with one.
        if (cmd == DTU_CMD_PROBE && !restart_seen_ && !probe_seen_) {
            headless_ = true;
            numbers_.after_restart = true;
        }
        restart_seen_ = restart_seen_ || cmd == DTU_CMD_RESTART;
        probe_seen_ = probe_seen_ || cmd == DTU_CMD_PROBE;
        const int number = numbers_.next(cmd);
        if (cmd == DTU_CMD_DATA) data_.push_back(static_cast<uint32_t>(frames_.size()));
        frames_.push_back({at, number, numbers_.startups, place, next_dtu, next_dtu, cmd});
        return;
    }
    if (frames_.empty()) {
        ++untied_;
    } else {
        frames_.back().dtu_end = next_dtu + 1;
    }
    dtu_.push_back({at, bytes_.size(), place, static_cast<uint32_t>(rec.bytes.size()), direction_byte(rec.to, rec.verdict)});
    bytes_.insert(bytes_.end(), rec.bytes.begin(), rec.bytes.end());
}

}  // namespace zeldtu::tools
