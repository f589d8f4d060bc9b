// SPDX-License-Identifier: MIT
#include "script_dtu.hpp"

#include <algorithm>

#include "link/frame.hpp"

namespace zeldtu::tools {

namespace {
// Carries out a test's commands in order on top of an echoing DTU. Each command method only queues
// a Step; take_due later runs the steps and lets the echo send what it owes, and next_due says
// when that is to happen. A silence holds back sending steps and the echo alike, and what is
// queued behind a held step waits with it. Frames of the DTU's own go out through Own, which first
// closes raw bytes left mid-frame.
constexpr double kQuietSeconds = std::chrono::duration<double>(kQuietTime).count();
}  // namespace

void ScriptDtu::queue(bool sends, std::function<void(double, Output&)> run) {
    steps_.push_back({sends, std::move(run)});
}

void ScriptDtu::send_frame(uint8_t cmd, Bytes payload) {
    queue(true, [this, cmd, payload = std::move(payload)](double, Output& out) { Own(*this, out).send_frame(cmd, payload); });
}

void ScriptDtu::send_bytes(Bytes bytes) {
    queue(true, [this, bytes = std::move(bytes)](double now, Output& out) {
        // The recogniser keeps its state from call to call, so a frame may be split over two
        // send_bytes. The quiet time restarts at each call that leaves a frame unfinished.
        raw_.feed(bytes, *this);
        raw_quiet_at_ = raw_.mid_frame() ? now + kQuietSeconds : kNothingDue;
        out.send_bytes(bytes);
    });
}

void ScriptDtu::send_empty(int count) {
    queue(true, [this, count](double, Output& out) {
        for (int i = 0; i < count; ++i) Own(*this, out).send_frame(DTU_CMD_DATA, {});
    });
}

void ScriptDtu::answer_probes(bool answer, int skip) {
    queue(false, [this, answer, skip](double, Output&) {
        answer_probes_ = answer;
        skip_probes_ = skip;
    });
}

void ScriptDtu::go_silent(double seconds) {
    queue(false, [this, seconds](double now, Output&) {
        // Counted from when the step runs, and replacing any earlier end: 5 s begun at 10 and then
        // 1 s begun at 12 end the silence at 13, not 15.
        silent_until_ = now + seconds;
        events_.silent(seconds);
    });
}

void ScriptDtu::set_echo(bool on) {
    queue(false, [this, on](double, Output&) { echo_.set_echo(on); });
}

void ScriptDtu::set_answer(uint8_t first_byte) {
    queue(false, [this, first_byte](double, Output&) { echo_.set_answer(first_byte); });
}

void ScriptDtu::set_answer_delay(double seconds) {
    queue(false, [this, seconds](double, Output&) { echo_.set_answer_delay(seconds); });
}

void ScriptDtu::then(std::function<void()> fn) {
    queue(false, [fn = std::move(fn)](double, Output&) { fn(); });
}

void ScriptDtu::end_raw() {
    if (raw_.mid_frame()) raw_.quiet(*this);
    raw_quiet_at_ = kNothingDue;
}

// A silent DTU answers nothing; a probe it does not answer is one it
// ignores, as while --silent holds.
void ScriptDtu::on_frame(const Frame& f, Output& out) {
    if (silent_at(f.at)) return;
    if (f.cmd == DTU_CMD_PROBE && (!answer_probes_ || skip_probes_ > 0)) {
        // With answering on and a skip of 2, two probes go unanswered and the third reaches the
        // echo. Probes that arrive during a silence do not use up a skip.
        if (skip_probes_ > 0) --skip_probes_;
        return;
    }
    Own own(*this, out);
    echo_.on_frame(f, own);
}

double ScriptDtu::next_due() const {
    // A step that can run runs at once; one held by the silence at its end.
    double due = std::min(raw_quiet_at_, std::max(silent_until_, echo_.next_due()));
    if (!steps_.empty()) due = std::min(due, steps_.front().sends ? silent_until_ : 0.0);
    return due;
}

int ScriptDtu::take_due(double now, Output& out) {
    int n = 0;
    // In order; what sends waits, with what follows it, while silent.
    while (!steps_.empty() && !(steps_.front().sends && silent_at(now))) {
        Step step = std::move(steps_.front());
        steps_.pop_front();
        step.run(now, out);
        ++n;
    }
    // Done during a silence too, since closing raw bytes sends nothing.
    if (now >= raw_quiet_at_) end_raw();
    if (!silent_at(now)) {
        Own own(*this, out);
        n += echo_.take_due(now, own);
    }
    return n;
}

}  // namespace zeldtu::tools
