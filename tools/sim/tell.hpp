// SPDX-License-Identifier: MIT
// What the DTU sees and does, told to every sink added (the simulator's log,
// its event stream, a test's own), in the order they were added.
#pragma once

#include <vector>

#include "dtu.hpp"

namespace zeldtu::tools {

class Tell final : public DtuEvents {
public:
    // The sink must outlive the Tell, or at least what it is told.
    void add(DtuEvents& sink) { sinks_.push_back(&sink); }
    // A sink whose reader may fall behind, which the DTU waits on too (one
    // at most: the event stream).
    void add_waited_on(DtuEvents& sink) {
        add(sink);
        waited_on_ = &sink;
    }

    void received(const Frame& f) override { each(&DtuEvents::received, f); }
    void sent(uint8_t cmd, std::span<const uint8_t> payload) override { each(&DtuEvents::sent, cmd, payload); }
    void sent_record(const Record& r, const std::string& where) override { each(&DtuEvents::sent_record, r, where); }
    void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override {
        each(&DtuEvents::fault, name, detail, bytes);
    }
    void sent_fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override {
        each(&DtuEvents::sent_fault, name, detail, bytes);
    }
    void silent(double seconds) override { each(&DtuEvents::silent, seconds); }
    void note(const std::string& line) override { each(&DtuEvents::note, line); }
    void unplugged(const std::string& device, double seconds, size_t dropped, size_t unread) override {
        each(&DtuEvents::unplugged, device, seconds, dropped, unread);
    }
    void replugged(const std::string& device) override { each(&DtuEvents::replugged, device); }
    void dropped(const std::string& what) override { each(&DtuEvents::dropped, what); }

    uint64_t told() const override { return waited_on_ != nullptr ? waited_on_->told() : 0; }
    bool handed_on(uint64_t n) const override { return waited_on_ == nullptr || waited_on_->handed_on(n); }
    int handed_on_fd() const override { return waited_on_ != nullptr ? waited_on_->handed_on_fd() : -1; }
    bool backed_up() const override { return waited_on_ != nullptr && waited_on_->backed_up(); }

private:
    template <class... Params, class... Args>
    void each(void (DtuEvents::*event)(Params...), const Args&... args) {
        for (DtuEvents* sink : sinks_) (sink->*event)(args...);
    }
    std::vector<DtuEvents*> sinks_;
    DtuEvents* waited_on_ = nullptr;
};

}  // namespace zeldtu::tools
