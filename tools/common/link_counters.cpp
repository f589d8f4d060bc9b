// SPDX-License-Identifier: MIT
#include "link_counters.hpp"

namespace zeldtu::tools {

namespace {

// Appends to a buffer that counters_json_max() has sized.
struct Out {
    char* p;
    void text(const char* s) {
        while (*s != '\0') *p++ = *s++;
    }
    void number(uint64_t v) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) *p++ = digits[--n];
    }
};

}  // namespace

// The names are identifiers and the values numbers: nothing to escape.
size_t counters_json(const LinkCounters& c, char* out) {
    Out o{out};
    o.text("{");
    for (const auto& [name, field] : kLinkCounters) {
        o.text("\"");
        o.text(name);
        o.text("\": ");
        o.number(c.*field);
        o.text(", ");
    }
    o.text(c.serial_counts != 0 ? "\"serial_counts\": true}" : "\"serial_counts\": false}");
    *o.p = '\0';
    return static_cast<size_t>(o.p - out);
}

}  // namespace zeldtu::tools
