// SPDX-License-Identifier: MIT
#include "outgoing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace zeldtu::tools {

namespace {
// The shortest wait a poll gives: each piece still comes in a read of its
// own to a reader that is awake, and long split sends (32 KiB echoed in
// pieces, about 24 s) take two thirds of the time a gap of two took.
constexpr auto kSplitGap = std::chrono::milliseconds(1);
// The most noise put before a frame.
constexpr unsigned kMostNoise = 6;
}  // namespace

// Noise avoids the first sync byte so that it cannot open a header.
Bytes Outgoing::with_noise(const Bytes& frame) {
    Bytes out;
    for (int i = 0, k = static_cast<int>(rng_() % kMostNoise) + 1; i < k; ++i) out.push_back(static_cast<uint8_t>(0x56 + rng_() % 200));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

bool Outgoing::fits(size_t bytes) const {
    std::lock_guard<std::mutex> g(m_);
    return cost_ + bytes + kPieceKeeping <= kMostQueued;
}

bool Outgoing::fits_frame(size_t payload) const { return fits(static_cast<size_t>(kHeaderSize) + payload + kMostNoise); }

bool Outgoing::fits_bytes(size_t n) const { return fits(n); }

void Outgoing::push(Piece p) {
    cost_ += p.bytes.size() + kPieceKeeping;
    pieces_.push_back(std::move(p));
}

void Outgoing::add_frame(uint8_t cmd, const Bytes& payload, uint64_t after) {
    const Header h = make_header(cmd, static_cast<uint16_t>(payload.size()));
    Bytes frame(h.begin(), h.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::lock_guard<std::mutex> g(m_);
    if (noise_) frame = with_noise(frame);
    push({std::move(frame), after, split_});
}

uint64_t Outgoing::next_after() const {
    std::lock_guard<std::mutex> g(m_);
    return pieces_.empty() ? 0 : pieces_.front().after;
}

bool Outgoing::holding() const {
    std::lock_guard<std::mutex> g(m_);
    return cost_ >= kHoldAt;
}

void Outgoing::set_split(bool on) {
    std::lock_guard<std::mutex> g(m_);
    split_ = on;
}

void Outgoing::set_noise(bool on) {
    std::lock_guard<std::mutex> g(m_);
    noise_ = on;
}

void Outgoing::add_bytes(const Bytes& bytes, uint64_t after) {
    std::lock_guard<std::mutex> g(m_);
    push({bytes, after});
}

bool Outgoing::ready(Clock::time_point at) const {
    std::lock_guard<std::mutex> g(m_);
    return !pieces_.empty() && (!pieces_.front().split || at >= next_piece_at_);
}

int Outgoing::gap_ms(Clock::time_point at) const {
    std::lock_guard<std::mutex> g(m_);
    if (pieces_.empty() || !pieces_.front().split || at >= next_piece_at_) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_piece_at_ - at).count());
}

bool Outgoing::write_to(int fd) {
    std::lock_guard<std::mutex> g(m_);
    if (pieces_.empty()) return true;
    Piece& piece = pieces_.front();
    const size_t left = piece.bytes.size() - piece.done;
    // A split frame goes out 1 to 3 bytes at a time, a gap after each.
    const size_t n = piece.split ? std::min(left, static_cast<size_t>(rng_() % 3 + 1)) : left;
    const auto before = Clock::now();
    const ssize_t w = write(fd, piece.bytes.data() + piece.done, n);
    if (w < 0) return errno == EINTR || errno == EAGAIN || errno == EIO;
    if (piece.split && piece.done > 0) note_gap(Clock::now() - last_handed_);
    last_handed_ = before;
    piece.done += static_cast<size_t>(w);
    if (piece.split) next_piece_at_ = Clock::now() + kSplitGap;
    if (piece.done == piece.bytes.size()) {
        cost_ -= piece.bytes.size() + kPieceKeeping;
        pieces_.pop_front();
    }
    return true;
}

// The line's gap between two pieces of a split frame was at most `most`
// (from just before the one write to just after the next, so that a hold-up
// anywhere between them counts): half the quiet time or more past the gap
// meant is kept to be said.  Half, because the terminal between the
// simulator and the far end is held on a busy machine too, unseen, and the
// two holds add up on the far end's clock.
void Outgoing::note_gap(Clock::duration most) {
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(most - kSplitGap);
    if (late >= kQuietTime / 2) late_ = std::max(late_, late);
}

std::chrono::milliseconds Outgoing::take_late() {
    std::lock_guard<std::mutex> g(m_);
    return std::exchange(late_, std::chrono::milliseconds(0));
}

size_t Outgoing::queued() const {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const Piece& p : pieces_) n += p.bytes.size() - p.done;
    return n;
}

}  // namespace zeldtu::tools
