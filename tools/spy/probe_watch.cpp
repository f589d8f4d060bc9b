// SPDX-License-Identifier: MIT
#include "probe_watch.hpp"

#include "port/startup.hpp"
#include "zeldtu.h"

namespace zeldtu::tools {

namespace {

// How long the start-up waits for a probe's answer.
constexpr auto kAnswerWait = std::chrono::seconds(zeldtu::startup::kAnswerWaitSeconds);

// A line that carries more probes than a start-up sends in its answer time
// is not a start-up: the probes beyond are not timed, so that the tap's
// memory stays bounded whatever the line carries.
constexpr size_t kMostProbesTimed = 64;

// The start-up reads one byte of the answer.
bool is_answer(std::span<const uint8_t> p) { return !p.empty() && zeldtu::startup::is_answer(p[0]); }

}  // namespace

void ProbeWatch::seen(const Way& way, uint8_t cmd, std::span<const uint8_t> payload, Clock::time_point now) {
    if (way.host_writes() && cmd == DTU_CMD_PROBE && due_.size() < kMostProbesTimed) due_.push_back(now + kAnswerWait);
    if (!way.host_writes() && is_answer(payload)) due_.clear();
}

size_t ProbeWatch::take_due(Clock::time_point now) {
    size_t n = 0;
    for (; !due_.empty() && due_.front() <= now; ++n) due_.pop_front();
    return n;
}

}  // namespace zeldtu::tools
