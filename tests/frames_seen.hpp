// SPDX-License-Identifier: MIT
// What a test reads of the frames a simulated DTU received: the DTU's own
// behaviour, wrapped, keeps each frame once it has answered it, so that
// whoever waits for a frame finds its answer already queued.  The simulated
// DTU keeps no history of its own; a test that wants one brings it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/dtu.hpp"

namespace zt {

class FramesSeen final : public zeldtu::tools::Behaviour {
public:
    using Frame = zeldtu::tools::Frame;
    explicit FramesSeen(std::unique_ptr<zeldtu::tools::Behaviour> dtu) : dtu_(std::move(dtu)) {}

    void on_frame(const Frame& f, zeldtu::tools::Output& out) override {
        std::function<void(const Frame&)> before;
        {
            std::lock_guard<std::mutex> g(m_);
            before = before_;
        }
        if (before) before(f);
        dtu_->on_frame(f, out);
        std::lock_guard<std::mutex> g(m_);
        frames_.push_back(f);
        cv_.notify_all();
    }
    double next_due() const override { return dtu_->next_due(); }
    int take_due(double now, zeldtu::tools::Output& out) override { return dtu_->take_due(now, out); }
    void on_bytes(double now) override { dtu_->on_bytes(now); }
    void stopped() override { dtu_->stopped(); }

    // Called for every frame, from the line's thread, before the DTU's
    // behaviour sees it.
    void before_each(std::function<void(const Frame&)> f) {
        std::lock_guard<std::mutex> g(m_);
        before_ = std::move(f);
    }
    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> g(m_);
        return frames_;
    }
    // Waits until pred holds over the frames received so far.
    bool wait_for(const std::function<bool(const std::vector<Frame>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, timeout, [&] { return pred(frames_); });
    }

private:
    std::unique_ptr<zeldtu::tools::Behaviour> dtu_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Frame> frames_;
    std::function<void(const Frame&)> before_;
};

}  // namespace zt
