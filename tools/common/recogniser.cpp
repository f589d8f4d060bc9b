// SPDX-License-Identifier: MIT
#include "recogniser.hpp"

#include <algorithm>
#include <cstdio>

#include "describe.hpp"

namespace zeldtu::tools {

void TapParser::feed(std::span<const uint8_t> bytes, TapHandler& h) {
    for (uint8_t b : bytes) feed_byte(b, h);
}

void TapParser::feed_byte(uint8_t b, TapHandler& h) {
    if (in_payload_) {
        frame_.push_back(b);
        // The size counts header and payload together, since both gather in frame_.
        if (frame_.size() == static_cast<size_t>(kHeaderSize) + len_) finish(h);
        return;
    }
    if (frame_.empty()) {
        if (b == kSync[0]) {
            frame_.push_back(b);
        } else {
            add_stray(b, h);
        }
        return;
    }
    frame_.push_back(b);
    on_header_byte(h);
}

void TapParser::on_header_byte(TapHandler& h) {
    const size_t n = frame_.size();
    const uint8_t b = frame_.back();
    if (n <= kSync.size()) {
        if (b != kSync[n - 1]) reject(h);
        return;
    }
    // The command is judged as soon as it arrives, so a bad one is turned away without waiting for
    // the rest of a header that may never come.
    if (n == 4 && !accepts(to_, b)) {
        char t[48];
        snprintf(t, sizeof t, "0x%02X after 55 FF AA", b);
        // No bytes are passed here: reject() puts them through again, and they would otherwise be
        // told twice.
        h.fault(fault::kRejected, t, {});
        reject(h);
        return;
    }
    if (n < static_cast<size_t>(kHeaderSize)) return;
    const uint8_t want = header_sum(frame_[5], frame_[6]);
    if (b != want) {
        char t[48];
        snprintf(t, sizeof t, ", %02X where %02X belongs", b, want);
        h.fault(fault::kBadSum, header_text() + t, {});
        reject(h);
        return;
    }
    // Stray bytes came before this header, so they are told before its frame.
    flush_stray(h);
    // Low byte first: 2C 01 gives 300.
    len_ = frame_[5] | (frame_[6] << 8);
    // An empty frame has to finish here, because feed_byte() tests for the end only after adding a
    // payload byte.
    if (len_ == 0) {
        finish(h);
    } else {
        in_payload_ = true;
    }
}

// A run at its longest is told at once; the bytes of a header begun after
// it are newer, so the order holds.
void TapParser::add_stray(uint8_t b, TapHandler& h) {
    stray_.push_back(b);
    if (stray_.size() >= kStrayRunMax) flush_stray(h);
}

// The header's first byte is stray; the bytes after it are looked at again,
// since the next header may begin among them.
void TapParser::reject(TapHandler& h) {
    // Copied out because feed_byte() fills frame_ anew. For 55 55 FF AA the second 55 fails as a
    // sync byte: the first goes to the stray bytes and the second begins a header. A nested
    // reject() has fewer bytes to go over, so this ends.
    const Bytes rest(frame_.begin() + 1, frame_.end());
    const uint8_t first = frame_.front();
    frame_.clear();
    add_stray(first, h);
    for (uint8_t b : rest) feed_byte(b, h);
}

void TapParser::flush_stray(TapHandler& h) {
    if (stray_.empty()) return;
    h.fault(fault::kStray, hex_bytes(stray_), stray_);
    stray_.clear();
}

void TapParser::finish(TapHandler& h) {
    h.frame({frame_});
    frame_.clear();
    in_payload_ = false;
    len_ = 0;
}

std::string TapParser::header_text() const {
    // quiet() may ask for this with the header still incomplete, hence the min.
    return "header " + hex_bytes(std::span(frame_).first(std::min(frame_.size(), static_cast<size_t>(kHeaderSize))));
}

void TapParser::quiet(TapHandler& h) {
    // From four bytes on, the sync bytes and the command have been accepted, so this counts as a
    // frame cut short. Anything less is told as stray bytes.
    if (in_payload_ || frame_.size() >= 4) {
        std::string what = header_text();
        if (in_payload_) {
            what += ", " + std::to_string(frame_.size() - static_cast<size_t>(kHeaderSize)) + " of " + std::to_string(len_) + " payload bytes";
        }
        flush_stray(h);
        h.fault(fault::kCutShort, what, frame_);
    } else {
        for (uint8_t b : frame_) add_stray(b, h);
        flush_stray(h);
    }
    frame_.clear();
    in_payload_ = false;
    len_ = 0;
}

}  // namespace zeldtu::tools
