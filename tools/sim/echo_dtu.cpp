// SPDX-License-Identifier: MIT
#include "echo_dtu.hpp"

#include <algorithm>

#include "link/frame.hpp"

namespace zeldtu::tools {

void EchoDtu::on_frame(const Frame& f, Output& out) {
    // Silence is judged when the probe arrives, by its own time: with silent_s 2 and a delay of
    // 0.005, a probe at 1.99 is ignored and one at 2.0 falls due at 2.005. Answers already held
    // still go out after set_silent(true).
    if (f.cmd == DTU_CMD_PROBE && !silent_ && f.at >= opt_.silent_s) {
        due_.push_back(f.at + opt_.answer_delay_s);
    } else if (f.cmd == DTU_CMD_DATA && opt_.echo && !f.payload.empty()) {
        out.send_frame(DTU_CMD_DATA, f.payload);
    } else if (f.cmd == DTU_CMD_CONFIG) {
        configured(out);
    }
}

// Text longer than one frame holds goes out in frames of the largest size.
void EchoDtu::configured(Output& out) const {
    const std::string& text = opt_.send_text;
    for (size_t off = 0; off < text.size(); off += kMaxPayload) {
        const auto from = text.begin() + static_cast<long>(off);
        out.send_frame(DTU_CMD_DATA, Bytes(from, from + static_cast<long>(std::min(text.size() - off, static_cast<size_t>(kMaxPayload)))));
    }
    for (int i = 0; i < opt_.empty_after_config; ++i) out.send_frame(DTU_CMD_DATA, {});
}

int EchoDtu::take_due(double now, Output& out) {
    int n = 0;
    // Only the front is looked at, so answers leave in the order of their probes. The answer byte
    // is read on sending, so set_answer() also changes those already held.
    for (; !due_.empty() && due_.front() <= now; ++n) {
        due_.pop_front();
        out.send_frame(DTU_CMD_PROBE, {opt_.answer});
    }
    return n;
}

}  // namespace zeldtu::tools
