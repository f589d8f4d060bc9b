/*
 * Sorts a byte stream into frames and faults with a small state machine: hunting for the first
 * sync byte, collecting a header in head_, then collecting len_ payload bytes. Bytes that fit no
 * header gather in stray_ and are told as one fault when the next header is confirmed or the line
 * goes quiet. The caller has to call quiet() itself, as no clock is kept here.
 */
#include "tap.hpp"

#include <cstdio>

#include "describe.hpp"
#include "link/frame.hpp"

namespace zeldtu::tools {

void TapParser::feed(const uint8_t* p, size_t n, TapHandler& h) {
    for (size_t i = 0; i < n; ++i) feed_byte(p[i], h);
}

void TapParser::feed_byte(uint8_t b, TapHandler& h) {
    if (in_payload_) {
        payload_.push_back(b);
        if (payload_.size() == len_) finish(h);
        return;
    }
    if (head_.empty()) {
        if (b == kSync[0]) {
            head_.push_back(b);
        } else {
            stray_.push_back(b);
        }
        return;
    }
    head_.push_back(b);
    on_header_byte(h);
}

void TapParser::on_header_byte(TapHandler& h) {
    const size_t n = head_.size();
    const uint8_t b = head_.back();
    if (n <= kSync.size()) {
        if (b != kSync[n - 1]) reject(h);
        return;
    }
    if (n == 4 && !accepts_(b)) {
        char t[48];
        snprintf(t, sizeof t, "0x%02X after 55 FF AA", b);
        // The fault is told first; the header's bytes then go back through reject() and may be
        // told again as stray.
        h.fault(fault::kRejected, t);
        reject(h);
        return;
    }
    if (n < static_cast<size_t>(kHeaderSize)) return;
    const uint8_t want = header_sum(head_[5], head_[6]);
    if (b != want) {
        char t[48];
        snprintf(t, sizeof t, ", %02X where %02X belongs", b, want);
        h.fault(fault::kBadSum, "header " + hex_bytes(head_.data(), head_.size()) + t);
        reject(h);
        return;
    }
    flush_stray(h);
    // Low byte first: 2C 01 is 300.
    len_ = head_[5] | (head_[6] << 8);
    if (len_ == 0) {
        finish(h);
    } else {
        in_payload_ = true;
    }
}

// The header's first byte is stray; the bytes after it are looked at again,
// since the next header may begin among them.
void TapParser::reject(TapHandler& h) {
    // Copied because feed_byte refills head_. The rest is one byte shorter than the header, so the
    // recursion ends: for 55 55 FF AA the first 55 turns stray and the second starts the header.
    const Bytes rest(head_.begin() + 1, head_.end());
    stray_.push_back(head_.front());
    head_.clear();
    for (uint8_t b : rest) feed_byte(b, h);
}

void TapParser::flush_stray(TapHandler& h) {
    if (stray_.empty()) return;
    h.fault(fault::kStray, hex_bytes(stray_.data(), stray_.size()));
    stray_.clear();
}

void TapParser::finish(TapHandler& h) {
    h.frame(head_[3], payload_);
    head_.clear();
    payload_.clear();
    in_payload_ = false;
    len_ = 0;
}

void TapParser::quiet(TapHandler& h) {
    // Four bytes mean that the sync and the command were accepted; anything shorter is told as
    // stray.
    if (in_payload_ || head_.size() >= 4) {
        std::string what = "header " + hex_bytes(head_.data(), head_.size());
        if (in_payload_) what += ", " + std::to_string(payload_.size()) + " of " + std::to_string(len_) + " payload bytes";
        flush_stray(h);
        h.fault(fault::kCutShort, what);
    } else {
        stray_.insert(stray_.end(), head_.begin(), head_.end());
        flush_stray(h);
    }
    head_.clear();
    payload_.clear();
    in_payload_ = false;
    len_ = 0;
}

}  // namespace zeldtu::tools
