// A DTU played in software: the far end of the serial line for the test
// suite and for the simulator.  It reads the host's frames from a descriptor
// (the master side of a pseudo-terminal, or a real serial device), records
// them with their arrival times, and answers as a DTU would.  What it sends
// waits in a queue of its own, as in a DTU with buffers: it goes on reading
// while the host holds its output back.  Faults are explicit options.
//
// It finds frames with the tap's recogniser, for the DTU's side.  A frame
// still incomplete after the line has been quiet for the library's quiet
// time is given up, so that a host which died mid-frame does not hold up the
// next one; what it gives up or skips is told to its fault observer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tap.hpp"

namespace zeldtu::tools {

struct Options {
    uint8_t answer = 0x01;   // first payload byte of the answer to a probe
    double silent_s = 0;     // probes in the first silent_s seconds go unanswered
    bool echo = false;       // send every data payload back in a data frame
    bool split = false;      // send frames in pieces of 1 to 3 bytes with short gaps
    bool noise = false;      // put a few noise bytes before every frame sent
    int empty_after_config = 0;  // empty data frames to send once configured
    double answer_delay_s = 0.005;  // a DTU takes a moment to answer a probe
    // Seconds since some start.  A test's virtual clock replaces it; answers
    // then fall due only when the test calls send_due().
    std::function<double()> clock;
};

struct Frame {
    uint8_t cmd;
    Bytes payload;
    double at;  // on the peer's clock
};

class Peer : private TapHandler {
public:
    Peer(int fd, Options options);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void start();  // serve fd in a thread of its own
    void stop();   // at once, whatever is still queued
    // Serves until stop() is called or the line goes away.
    void serve();

    // Queues a frame of the DTU's own, with the split/noise options applied.
    void send_frame(uint8_t cmd, const Bytes& payload);
    // Queues bytes as they are, in one piece: a replayed record.
    void send_bytes(const Bytes& bytes);
    void set_silent(bool s);
    void set_echo(bool e) { echo_ = e; }
    // Called for every frame received, from the serving thread.
    void on_frame(std::function<void(const Frame&)> f);
    // Called, from the serving thread, whenever bytes arrive, before they are
    // looked at.  Set it before start().
    void on_bytes(std::function<void()> f) { bytes_observer_ = std::move(f); }
    // Called for every frame queued, from the thread that queues it.  Set it
    // before start().
    void on_send(std::function<void(uint8_t cmd, const Bytes& payload)> f) { sent_observer_ = std::move(f); }
    // Called, from the serving thread, for what the DTU gives up or skips:
    // the fault's name as the tap gives it and a line of detail ("half frame
    // of 11 bytes given up, line quiet 250 ms", "2 bytes skipped: 12 34").
    // Set it before start().
    void on_fault(std::function<void(const char* name, const std::string& detail)> f) { fault_observer_ = std::move(f); }

    // Queues the probe answers that have fallen due; returns how many.
    int send_due();

    std::vector<Frame> frames() const;
    // Waits until pred holds over the frames received so far.
    bool wait_for(const std::function<bool(const std::vector<Frame>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    using Clock = std::chrono::steady_clock;
    // A piece of output; with split, each goes out a short gap after the one before.
    struct Piece {
        Bytes bytes;
        size_t done = 0;
    };
    void frame(FrameBytes f) override;
    void fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) override;
    void serve_line();
    bool read_line();
    void apply_quiet_rule();
    void tell_given_up();
    bool write_some();
    void wake();
    double now() const;
    // Both judged at one time `at`: a piece not due when the one looks is
    // then due by the other's timeout, never missed between them.
    int poll_timeout_ms(Clock::time_point at) const;
    bool output_waiting(Clock::time_point at) const;

    int fd_;
    Options opt_;
    int wake_[2] = {-1, -1};  // others wake the serving thread through this pipe
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::function<void(const Frame&)> observer_;
    std::function<void(uint8_t, const Bytes&)> sent_observer_;
    std::function<void(const char*, const std::string&)> fault_observer_;
    std::function<void()> bytes_observer_;
    std::atomic<bool> echo_;
    TapParser parser_{Side::dtu};  // the serving thread's
    Clock::time_point last_byte_{};  // when the line last had bytes for us
    std::string given_up_;           // a half frame given up, told when the quiet ends
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Frame> frames_;
    std::vector<double> due_;  // when each held probe answer is to go out
    std::deque<Piece> out_;    // guarded by m_
    Clock::time_point next_piece_at_{};
    std::minstd_rand rng_{7};  // the split and noise options' draws; guarded by m_
    std::atomic<bool> silent_{false};
    Clock::time_point t0_ = Clock::now();
};

}  // namespace zeldtu::tools
