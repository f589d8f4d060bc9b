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
    void unplugged(const std::string& device, double seconds, size_t dropped) override {
        each(&DtuEvents::unplugged, device, seconds, dropped);
    }
    void replugged(const std::string& device) override { each(&DtuEvents::replugged, device); }

private:
    template <class... Params, class... Args>
    void each(void (DtuEvents::*event)(Params...), const Args&... args) {
        for (DtuEvents* sink : sinks_) (sink->*event)(args...);
    }
    std::vector<DtuEvents*> sinks_;
};

}  // namespace zeldtu::tools
