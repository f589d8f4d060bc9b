// SPDX-License-Identifier: MIT
// What the simulated DTU has to send, as it goes out on the line: frames
// with the line's faults applied (a few noise bytes before each, pieces of
// 1 to 3 bytes with short gaps), records as they are.  Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>

#include "common/vocabulary.hpp"

namespace zeldtu::tools {

class Outgoing {
public:
    using Clock = std::chrono::steady_clock;
    // The most the queue holds, counting each piece's keeping with its
    // bytes: what does not fit is refused, for the caller to say.
    static constexpr size_t kMostQueued = 1 << 20;
    // From this much on the DTU holds the line, reading nothing more, as a
    // DTU whose buffer is full holds it: what it sends back for what it has
    // read (one read's frames, a frame of the largest size) still fits.
    static constexpr size_t kHoldAt = kMostQueued / 4;
    static constexpr size_t kPieceKeeping = 32;

    Outgoing(bool split, bool noise) : split_(split), noise_(noise) {}

    // Whether a frame with that payload, or that many bytes, fits.
    bool fits_frame(size_t payload) const;
    bool fits_bytes(size_t n) const;
    // after: the number of the event that tells the frame or bytes (0:
    // none), which is to be handed on first (DtuEvents::told).
    void add_frame(uint8_t cmd, const Bytes& payload, uint64_t after = 0);
    void add_bytes(const Bytes& bytes, uint64_t after = 0);
    // The event the next piece waits for (0: none or nothing queued).
    uint64_t next_after() const;
    bool holding() const;
    // Switched while the line runs (a script's fault commands); frames
    // queued from then on go out so.
    void set_split(bool on);
    void set_noise(bool on);
    // Whether a piece may go out at `at`.
    bool ready(Clock::time_point at) const;
    // Milliseconds from `at` until the next piece may go out; -1 when none
    // waits for its gap.
    int gap_ms(Clock::time_point at) const;
    // Hands fd what it takes of the next piece.  False on a line that is
    // gone for good.
    bool write_to(int fd);
    // How late past its gap the last piece of a split frame went out, when
    // that was the quiet time or more: the machine kept the simulator from
    // running in the middle of a frame, which the far end then takes for
    // cut short.  Zero otherwise; taken once.
    std::chrono::milliseconds take_late();
    // Bytes not yet handed to the line.
    size_t queued() const;

private:
    // A frame, or bytes to send as they are.
    struct Piece {
        Bytes bytes;
        uint64_t after = 0;
        bool split = false;  // goes out in pieces of 1 to 3 bytes
        size_t done = 0;
    };
    Bytes with_noise(const Bytes& frame);
    void push(Piece p);
    bool fits(size_t bytes) const;
    void note_gap(Clock::duration most);

    bool split_, noise_;  // guarded by m_
    mutable std::mutex m_;
    std::deque<Piece> pieces_;
    size_t cost_ = 0;  // the pieces' bytes and keeping
    Clock::time_point next_piece_at_{};
    Clock::time_point last_handed_{};  // just before the last piece's write
    std::chrono::milliseconds late_{0};
    std::minstd_rand rng_{7};  // the split and noise draws
};

}  // namespace zeldtu::tools
