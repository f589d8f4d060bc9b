// SPDX-License-Identifier: MIT
#include "link_counters.hpp"

#include <cinttypes>
#include <cstdio>

namespace zeldtu::tools {

// The names are identifiers and the values numbers: nothing to escape.
std::string counters_json(const LinkCounters& c) {
    std::string s = "{";
    for (const auto& [name, field] : kLinkCounters) {
        char v[24];
        snprintf(v, sizeof v, "%" PRIu64, c.*field);
        s += std::string("\"") + name + "\": " + v + ", ";
    }
    s += std::string("\"serial_counts\": ") + (c.serial_counts != 0 ? "true" : "false") + "}";
    return s;
}

}  // namespace zeldtu::tools
