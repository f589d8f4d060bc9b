// SPDX-License-Identifier: MIT
#include "replay_dtu.hpp"

namespace zeldtu::tools {

// Plays a capture's script against the application until it is used up, then passes frames and due
// times to the behaviour in then_, or does nothing where that is null. Frames received go into the
// replay, take_due sends the records it releases, and played_out_ marks the one change from the
// first phase to the second.
ReplayDtu::ReplayDtu(std::shared_ptr<const Replay::Script> script, std::unique_ptr<Behaviour> then, DtuEvents& events,
                     std::chrono::microseconds max_delay)
    : events_(events), replay_(std::move(script), [this](const std::string& s) { note(s); }, max_delay),
      then_(std::move(then)) {}

Replay::Clock::time_point ReplayDtu::at(double s) const {
    return epoch_ + std::chrono::duration_cast<Replay::Clock::duration>(std::chrono::duration<double>(s));
}

void ReplayDtu::on_frame(const Frame& f, Output& out) {
    if (played_out_) {
        if (then_) then_->on_frame(f, out);
        return;
    }
    replay_.frame(f.cmd, at(f.at));
}

double ReplayDtu::next_due() const {
    if (played_out_) return then_ ? then_->next_due() : kNothingDue;
    const auto next = replay_.next_due();
    if (next == Replay::Clock::time_point::max()) return kNothingDue;
    // The inverse of at(): a record due 1.5 s after epoch_ gives 1.5.
    return std::chrono::duration<double>(next - epoch_).count();
}

int ReplayDtu::take_due(double now, Output& out) {
    if (played_out_) return then_ ? then_->take_due(now, out) : 0;
    int n = 0;
    for (; const std::optional<Record> r = replay_.take_due(at(now)); ++n) {
        events_.sent_record(*r, replay_.where());
        out.send_bytes(r->bytes);
    }
    // The phase changes after the loop, so the call that sends the last record does not ask then_;
    // its turn starts with the next call.
    check_played_out();
    return n;
}

void ReplayDtu::check_played_out() {
    if (played_out_ || !replay_.played_out()) return;
    played_out_ = true;
    note(then_ ? "echoing from now on" : "silent from now on");
}

}  // namespace zeldtu::tools
