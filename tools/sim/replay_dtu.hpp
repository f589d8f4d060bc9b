// SPDX-License-Identifier: MIT
// The DTU of a capture: it sends what the capture's DTU sent, when the
// application has done again what came before it there (replay.hpp); once
// played out it is silent, or goes on as another behaviour.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capture/replay.hpp"
#include "dtu.hpp"

namespace zeldtu::tools {

class ReplayDtu final : public Behaviour {
public:
    // then: what the DTU does once played out; null: nothing.
    ReplayDtu(std::shared_ptr<const Replay::Script> script, std::unique_ptr<Behaviour> then, DtuEvents& events,
              std::chrono::microseconds max_delay = Replay::kMaxDelay);
    size_t records() const { return replay_.records(); }

    void on_frame(const Frame& f, Output& out) override;
    double next_due() const override;
    int take_due(double now, Output& out) override;
    void on_bytes(double now) override { replay_.opened(at(now)); }
    void stopped() override { note("stopped " + replay_.where()); }

private:
    // The DTU's clock as the replay's.
    Replay::Clock::time_point at(double s) const;
    void note(const std::string& s) const { events_.note("replay: " + s); }
    void check_played_out();

    DtuEvents& events_;
    Replay replay_;
    std::unique_ptr<Behaviour> then_;
    bool played_out_ = false;  // and said so
    const Replay::Clock::time_point epoch_ = Replay::Clock::now();
};

}  // namespace zeldtu::tools
