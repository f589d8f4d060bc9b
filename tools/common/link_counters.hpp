// SPDX-License-Identifier: MIT
// The library's link counters by name: the record's member names, which
// zeldtu-cat --status writes, the spy's summary counts by, and the Python
// package returns.  One list, in the record's order.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "zeldtu.h"

namespace zeldtu::tools {

using LinkCounters = struct zeldtu_counters;

struct LinkCounter {
    const char* name;
    uint64_t LinkCounters::*field;
};

inline constexpr std::array<LinkCounter, 18> kLinkCounters = {{
    {"frames_sent", &LinkCounters::frames_sent},
    {"bytes_sent", &LinkCounters::bytes_sent},
    {"frames_short", &LinkCounters::frames_short},
    {"frames_split", &LinkCounters::frames_split},
    {"longest_stall_ms", &LinkCounters::longest_stall_ms},
    {"data_frames_received", &LinkCounters::data_frames_received},
    {"payload_bytes_received", &LinkCounters::payload_bytes_received},
    {"bytes_skipped", &LinkCounters::bytes_skipped},
    {"headers_bad_check", &LinkCounters::headers_bad_check},
    {"headers_bad_command", &LinkCounters::headers_bad_command},
    {"empty_data_frames", &LinkCounters::empty_data_frames},
    {"restarts_sent", &LinkCounters::restarts_sent},
    {"hangups", &LinkCounters::hangups},
    {"serial_overrun", &LinkCounters::serial_overrun},
    {"serial_framing", &LinkCounters::serial_framing},
    {"serial_parity", &LinkCounters::serial_parity},
    {"serial_buffer_overrun", &LinkCounters::serial_buffer_overrun},
    {"serial_breaks", &LinkCounters::serial_breaks},
}};
// Every 64-bit member is in the list.
static_assert(sizeof(LinkCounters) == 8 + 8 * kLinkCounters.size());

// Counters by name, in the record's order: those a tool counts of them.
using LinkCounts = std::vector<std::pair<std::string, uint64_t>>;

// The longest the JSON object below can be, its terminating NUL included.
constexpr size_t counters_json_max() {
    size_t n = sizeof "{\"serial_counts\": false}";
    for (const auto& c : kLinkCounters) n += std::char_traits<char>::length(c.name) + sizeof "\"\": , " + 20;
    return n;
}

// The counters as one JSON object on one line, every counter by its name
// and "serial_counts" true or false, into out (counters_json_max() bytes
// or more); returns its length.  It allocates nothing and calls nothing that a signal
// handler may not: a program's last status is written from one.
size_t counters_json(const LinkCounters& c, char* out);

}  // namespace zeldtu::tools
