// A recogniser for one direction of a tapped line.  It is fed bytes as they
// pass and tells what it sees: every frame, and every fault by name.  Unlike
// the library's receiver it keeps nothing back and drops nothing silently:
// each byte ends up in a frame or in a fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeldtu::tools {

using Bytes = std::vector<uint8_t>;

// The names faults are reported by, on the timeline and in the summary.
namespace fault {
inline constexpr const char* kStray = "stray bytes";           // outside any frame
inline constexpr const char* kBadSum = "bad check byte";        // header check byte wrong
inline constexpr const char* kRejected = "rejected command";    // command byte no receiver takes
inline constexpr const char* kCutShort = "cut short";           // line quiet mid-frame
inline constexpr const char* kUnanswered = "probe unanswered";  // no answer within a second
inline constexpr const char* kTooFast = "faster than the wire";
inline constexpr const char* kEmptyRun = "empty data frames";   // a run of them
}  // namespace fault

class TapHandler {
public:
    virtual ~TapHandler() = default;
    virtual void frame(uint8_t cmd, const Bytes& payload) = 0;
    virtual void fault(const char* name, const std::string& detail) = 0;
};

class TapParser {
public:
    // accepts: whether the receiving side takes a command byte.
    explicit TapParser(bool (*accepts)(uint8_t cmd)) : accepts_(accepts) {}
    void feed(const uint8_t* p, size_t n, TapHandler& h);
    // The line has been quiet: a frame begun is cut short, stray bytes told.
    void quiet(TapHandler& h);
    bool mid_frame() const { return !head_.empty() || !stray_.empty(); }

private:
    void feed_byte(uint8_t b, TapHandler& h);
    void on_header_byte(TapHandler& h);
    void reject(TapHandler& h);
    void flush_stray(TapHandler& h);
    void finish(TapHandler& h);

    bool (*accepts_)(uint8_t);
    Bytes head_;  // the header begun, from its first sync byte
    Bytes payload_;
    size_t len_ = 0;
    bool in_payload_ = false;
    Bytes stray_;
};

}  // namespace zeldtu::tools
