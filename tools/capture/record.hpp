// SPDX-License-Identifier: MIT
// One record of a capture: the bytes of one frame or of one fault, as the
// tap recognised them, the side they went to, when, and the tap's verdict.
// The capture writer, its reader and the replay all take it.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/vocabulary.hpp"

namespace zeldtu::tools {

// What the tap took the bytes for.  Captures written before the verdict was
// kept say nothing (unstated): their bytes are read again instead.
enum class Kind : uint8_t { unstated = 0, frame = 1, stray = 2, cut_short = 3 };

struct Verdict {
    Kind kind = Kind::unstated;
    bool bad_sum = false;   // the bytes hold a header rejected for its check byte
    bool rejected = false;  // ... one rejected for its command byte
    bool operator==(const Verdict&) const = default;
};

// The byte that leads every record: bit 0 the direction (1: to the
// application), bits 1-3 reserved (0), bits 4-5 the kind, bit 6 a bad check
// byte, bit 7 a rejected command; 0 and 1 are the old captures' bytes.
// The dissector reads the same layout.
namespace direction {
inline constexpr uint8_t kToHost = 0x01;
inline constexpr uint8_t kReserved = 0x0E;
inline constexpr int kKindShift = 4;
inline constexpr uint8_t kKind = 0x30;
inline constexpr uint8_t kBadSum = 0x40;
inline constexpr uint8_t kRejected = 0x80;
}  // namespace direction

constexpr uint8_t direction_byte(Side to, Verdict v = {}) {
    return static_cast<uint8_t>((to == Side::host ? direction::kToHost : 0) |
                                (static_cast<unsigned>(v.kind) << direction::kKindShift) |
                                (v.bad_sum ? direction::kBadSum : 0) | (v.rejected ? direction::kRejected : 0));
}

struct Record {
    Side to;      // the side the bytes went to
    timeval at;   // wall-clock time, as pcap keeps it
    Bytes bytes;  // after the direction byte
    Verdict verdict;

    // A record as its leading byte says; none for an unknown direction
    // byte (reserved bits set, or a frame said to hold rejected headers).
    static std::optional<Record> from_direction(uint8_t lead, const timeval& at, Bytes bytes);
    // A whole frame: its command; else -1.
    int command() const;
    // What the spy's timeline said of it: "probe answer 01 \".\"",
    // "FAULT stray bytes: 2 bytes: 60 61", lines joined by "; ".
    std::string says() const;
};

// Seconds from a to b.
double seconds_between(const timeval& a, const timeval& b);

}  // namespace zeldtu::tools
