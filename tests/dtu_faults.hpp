// SPDX-License-Identifier: MIT
// What a simulated DTU in a test gave up or skipped, as "name: detail"
// lines, kept for the test to look at (the DTU tells them from its thread).
#pragma once

#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/dtu.hpp"

namespace zt {

class DtuFaults final : public zeldtu::tools::DtuEvents {
public:
    explicit DtuFaults(bool echo = false) : echo_(echo) {}
    void fault(const char* name, const std::string& detail, std::span<const uint8_t>) override {
        const std::string line = std::string(name) + ": " + detail;
        if (echo_) fprintf(stderr, "the DTU: %s\n", line.c_str());
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }

private:
    const bool echo_;
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace zt
