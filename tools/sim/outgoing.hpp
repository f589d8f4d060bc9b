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
    Outgoing(bool split, bool noise) : split_(split), noise_(noise) {}

    void add_frame(uint8_t cmd, const Bytes& payload);
    void add_bytes(const Bytes& bytes);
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
    // Bytes not yet handed to the line.
    size_t queued() const;

private:
    struct Piece {
        Bytes bytes;
        size_t done = 0;
    };
    Bytes with_noise(const Bytes& frame);

    bool split_, noise_;  // guarded by m_
    mutable std::mutex m_;
    std::deque<Piece> pieces_;
    Clock::time_point next_piece_at_{};
    std::minstd_rand rng_{7};  // the split and noise draws
};

}  // namespace zeldtu::tools
