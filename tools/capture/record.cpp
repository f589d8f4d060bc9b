// SPDX-License-Identifier: MIT
#include "record.hpp"

#include "common/describe.hpp"
#include "common/recogniser.hpp"

namespace zeldtu::tools {

namespace {

// What the recogniser makes of a record's bytes on their own.
struct Reading final : TapHandler {
    void frame(FrameBytes f) override {
        command = says.empty() ? f.cmd() : -1;
        says.push_back(describe(f.cmd(), f.payload()));
    }
    void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override {
        command = -1;
        // A stray run the tap stated is said whole below, as the tap said it.
        if (stray_stated && !bytes.empty()) return;
        says.push_back(std::string("FAULT ") + name + ": " + detail);
    }
    bool stray_stated = false;
    int command = -1;
    std::vector<std::string> says;
};

Reading read(const Record& r) {
    Reading reading;
    reading.stray_stated = r.verdict.kind == Kind::stray;
    TapParser parser(r.to);
    parser.feed(r.bytes, reading);
    parser.quiet(reading);
    if (reading.stray_stated) reading.says.push_back(std::string("FAULT ") + fault::kStray + ": " + hex_bytes(r.bytes));
    return reading;
}

bool is_frame(const Record& r) { return r.verdict.kind == Kind::frame && r.bytes.size() >= static_cast<size_t>(kHeaderSize); }

}  // namespace

std::optional<Record> Record::from_direction(uint8_t lead, const timeval& at, Bytes bytes) {
    const Verdict v{static_cast<Kind>((lead & direction::kKind) >> direction::kKindShift), (lead & direction::kBadSum) != 0,
                    (lead & direction::kRejected) != 0};
    if ((lead & direction::kReserved) != 0 || (v.kind == Kind::frame && (v.bad_sum || v.rejected))) return std::nullopt;
    return Record{(lead & direction::kToHost) != 0 ? Side::host : Side::dtu, at, std::move(bytes), v};
}

int Record::command() const {
    if (verdict.kind == Kind::unstated) return read(*this).command;
    return is_frame(*this) ? bytes[3] : -1;
}

std::string Record::says() const {
    if (is_frame(*this)) return describe(bytes[3], std::span(bytes).subspan(kHeaderSize));
    std::string s;
    for (const std::string& line : read(*this).says) s += (s.empty() ? "" : "; ") + line;
    return s;
}

// In floating point from the start: a capture's times can be anything, and
// the difference of two far apart does not fit their type.
double seconds_between(const timeval& a, const timeval& b) {
    return (static_cast<double>(b.tv_sec) - static_cast<double>(a.tv_sec)) +
           (static_cast<double>(b.tv_usec) - static_cast<double>(a.tv_usec)) / 1e6;
}

}  // namespace zeldtu::tools
