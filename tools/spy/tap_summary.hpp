// SPDX-License-Identifier: MIT
// The tap's summary of a line, from what the timeline counted: the lines
// at the end of the timeline, and the figures of the --events stop event.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/line_outlet.hpp"
#include "counters.hpp"
#include "tally.hpp"
#include "tap_events.hpp"

namespace zeldtu::tools {

// The summary's lines, after `elapsed`, to out (whose dropped lines it says).
void write_summary(LineOutlet& out, std::chrono::duration<double> elapsed, const TapTally& tally, const SerialCounters& serial);
// The same figures for the stop event.
TapEvents::Summary summary_figures(const TapTally& tally, const SerialCounters& serial, uint64_t timeline_dropped);

}  // namespace zeldtu::tools
