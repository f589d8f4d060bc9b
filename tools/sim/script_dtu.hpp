// SPDX-License-Identifier: MIT
// The scripted DTU: the echoing DTU of the options, told what to do next by
// a test as the line runs (the simulator's control channel): send a frame of
// its own or any bytes, answer probes or not, go silent, answer otherwise.
// Commands are queued through Peer::act and carried out by the line's
// thread on the DTU's clock, in order.  Bytes sent as they are go through
// the host's side of the tap's recogniser, so that what they hold (a frame,
// a header with a bad check byte) is told as the tap would tell it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "common/recogniser.hpp"
#include "dtu.hpp"
#include "echo_dtu.hpp"

namespace zeldtu::tools {

class ScriptDtu final : public Behaviour, private TapHandler {
public:
    ScriptDtu(Options options, DtuEvents& events) : echo_(std::move(options)), events_(events) {}

    // The commands.  Sending ones wait while the DTU is silent.
    void send_frame(uint8_t cmd, Bytes payload);
    void send_bytes(Bytes bytes);
    void send_empty(int count);
    // Answer probes or not; skip: leave that many more unanswered first.
    void answer_probes(bool answer, int skip);
    void go_silent(double seconds);
    void set_echo(bool on);
    void set_answer(uint8_t first_byte);
    void set_answer_delay(double seconds);
    // Runs fn in its turn among the commands, on the line's thread: what is
    // told of a command (an error, say) comes in the order they came.
    void then(std::function<void()> fn);

    void on_frame(const Frame& f, Output& out) override;
    double next_due() const override;
    int take_due(double now, Output& out) override;
    void stopped() override { end_raw(); }

private:
    struct Step {
        bool sends;  // waits while silent
        std::function<void(double now, Output&)> run;
    };
    void queue(bool sends, std::function<void(double now, Output&)> run);
    bool silent_at(double now) const { return now < silent_until_; }
    // What bytes sent as they are left unfinished is cut short: before a
    // frame of the DTU's own, or once the quiet time passed without more.
    void end_raw();
    // The recogniser's account of bytes sent as they are.
    void frame(FrameBytes f) override { events_.sent(f.cmd(), f.payload()); }
    void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override {
        events_.sent_fault(name, detail, bytes);
    }

    // The echoing DTU sends through this, so that its frames end raw bytes
    // left unfinished as the DTU's own frames do.
    class Own final : public Output {
    public:
        Own(ScriptDtu& dtu, Output& out) : dtu_(dtu), out_(out) {}
        void send_frame(uint8_t cmd, const Bytes& payload) override {
            dtu_.end_raw();
            out_.send_frame(cmd, payload);
        }
        void send_bytes(const Bytes& bytes) override { out_.send_bytes(bytes); }

    private:
        ScriptDtu& dtu_;
        Output& out_;
    };

    EchoDtu echo_;
    DtuEvents& events_;
    std::deque<Step> steps_;
    bool answer_probes_ = true;
    int skip_probes_ = 0;
    double silent_until_ = 0;
    TapParser raw_{Side::host};
    double raw_quiet_at_ = kNothingDue;
};

}  // namespace zeldtu::tools
