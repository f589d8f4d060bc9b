// SPDX-License-Identifier: MIT
// The echoing DTU: it answers probes after a moment (or not, while silent),
// sends data payloads back, and once configured sends what it was told to
// (empty frames, a text).
#pragma once

#include <atomic>
#include <deque>

#include "dtu.hpp"

namespace zeldtu::tools {

class EchoDtu final : public Behaviour {
public:
    explicit EchoDtu(Options options) : opt_(std::move(options)) {}
    // Probes go unanswered while silent; safe from any thread.
    void set_silent(bool s) { silent_ = s; }
    // The options a script switches while the line runs; called as the
    // behaviour is, one call at a time with the line's thread.
    void set_echo(bool e) { opt_.echo = e; }
    void set_answer(uint8_t a) { opt_.answer = a; }
    void set_answer_delay(double s) { opt_.answer_delay_s = s; }

    void on_frame(const Frame& f, Output& out) override;
    double next_due() const override { return due_.empty() ? kNothingDue : due_.front(); }
    int take_due(double now, Output& out) override;

private:
    void configured(Output& out) const;

    Options opt_;
    std::atomic<bool> silent_{false};
    std::deque<double> due_;  // when each held probe answer is to go out
};

}  // namespace zeldtu::tools
