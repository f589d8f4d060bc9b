// SPDX-License-Identifier: MIT
#include "outgoing.hpp"

#include <unistd.h>

#include <cerrno>

namespace zeldtu::tools {

namespace {
// The shortest wait a poll gives: each piece still comes in a read of its
// own to a reader that is awake, and long split sends (32 KiB echoed in
// pieces, about 24 s) take two thirds of the time a gap of two took.
constexpr auto kSplitGap = std::chrono::milliseconds(1);
}  // namespace

// Noise avoids the first sync byte so that it cannot open a header.
Bytes Outgoing::with_noise(const Bytes& frame) {
    Bytes out;
    for (int i = 0, k = static_cast<int>(rng_() % 6) + 1; i < k; ++i) out.push_back(static_cast<uint8_t>(0x56 + rng_() % 200));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

void Outgoing::add_frame(uint8_t cmd, const Bytes& payload) {
    const Header h = make_header(cmd, static_cast<uint16_t>(payload.size()));
    Bytes frame(h.begin(), h.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::lock_guard<std::mutex> g(m_);
    if (noise_) frame = with_noise(frame);
    if (!split_) {
        pieces_.push_back({std::move(frame)});
        return;
    }
    for (size_t i = 0; i < frame.size();) {
        const size_t k = std::min(frame.size() - i, static_cast<size_t>(rng_() % 3 + 1));
        pieces_.push_back({Bytes(frame.begin() + static_cast<long>(i), frame.begin() + static_cast<long>(i + k))});
        i += k;
    }
}

void Outgoing::set_split(bool on) {
    std::lock_guard<std::mutex> g(m_);
    split_ = on;
}

void Outgoing::set_noise(bool on) {
    std::lock_guard<std::mutex> g(m_);
    noise_ = on;
}

void Outgoing::add_bytes(const Bytes& bytes) {
    std::lock_guard<std::mutex> g(m_);
    pieces_.push_back({bytes});
}

bool Outgoing::ready(Clock::time_point at) const {
    std::lock_guard<std::mutex> g(m_);
    return !pieces_.empty() && (!split_ || at >= next_piece_at_);
}

int Outgoing::gap_ms(Clock::time_point at) const {
    std::lock_guard<std::mutex> g(m_);
    if (pieces_.empty() || !split_ || at >= next_piece_at_) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_piece_at_ - at).count());
}

bool Outgoing::write_to(int fd) {
    std::lock_guard<std::mutex> g(m_);
    if (pieces_.empty()) return true;
    Piece& piece = pieces_.front();
    const ssize_t w = write(fd, piece.bytes.data() + piece.done, piece.bytes.size() - piece.done);
    if (w < 0) return errno == EINTR || errno == EAGAIN || errno == EIO;
    piece.done += static_cast<size_t>(w);
    if (piece.done == piece.bytes.size()) {
        pieces_.pop_front();
        next_piece_at_ = Clock::now() + kSplitGap;
    }
    return true;
}

size_t Outgoing::queued() const {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const Piece& p : pieces_) n += p.bytes.size() - p.done;
    return n;
}

}  // namespace zeldtu::tools
