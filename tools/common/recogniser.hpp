// SPDX-License-Identifier: MIT
// The recogniser of the tools' side: it finds the frames in one direction of
// a line and names every fault.  The tap runs one for each direction, the
// simulated DTU one for what the host sends it.  Unlike the library's
// receiver it keeps nothing back and drops nothing silently: every byte fed
// lands in exactly one event that carries bytes (a frame, stray bytes, a
// frame cut short), in the order fed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "link/frame.hpp"
#include "vocabulary.hpp"

namespace zeldtu::tools {

// The longest run of stray bytes told as one fault: a line that carries
// nothing but garbage is told in runs of this size as they come, and the
// recogniser holds no more than this whatever the line carries.  One run
// fits one capture record, and is shorter than the dissector's longest.
inline constexpr size_t kStrayRunMax = 65536;

// Whether a command byte opens a frame at a side: the DTU takes the commands
// the host sends, the host's receiver takes 1 to 6.
constexpr bool accepts(Side to, uint8_t cmd) {
    return to == Side::dtu ? find_command(cmd) != nullptr : command_accepted(cmd);
}

class TapHandler {
public:
    virtual ~TapHandler() = default;
    virtual void frame(FrameBytes f) = 0;
    // bytes: those the fault takes off the stream (stray bytes, a frame cut
    // short); none for a header rejected (a bad check byte, a rejected
    // command), whose bytes are looked at again and land in the stray bytes
    // or in a frame that begins among them, nor for annotations of the
    // tap's own (probe unanswered, faster than the wire, empty data frames).
    virtual void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) = 0;
};

class TapParser {
public:
    explicit TapParser(Side to) : to_(to) {}
    void feed(std::span<const uint8_t> bytes, TapHandler& h);
    // The line has been quiet: a frame begun is cut short, stray bytes told.
    void quiet(TapHandler& h);
    bool mid_frame() const { return !frame_.empty() || !stray_.empty(); }

private:
    void feed_byte(uint8_t b, TapHandler& h);
    void add_stray(uint8_t b, TapHandler& h);
    void on_header_byte(TapHandler& h);
    void reject(TapHandler& h);
    void flush_stray(TapHandler& h);
    void finish(TapHandler& h);
    std::string header_text() const;

    Side to_;
    Bytes frame_;  // the frame begun, from its first sync byte
    size_t len_ = 0;
    bool in_payload_ = false;
    Bytes stray_;
};

}  // namespace zeldtu::tools
