// SPDX-License-Identifier: MIT
// Test fixtures: descriptors that stand in for the serial port.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zt {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// "55 FF AA" -> bytes.
Bytes hex(const std::string& s);
std::string to_hex(const Bytes& b);
Bytes text(const std::string& s);
Bytes concat(std::initializer_list<Bytes> parts);

// A data (or other) frame as it appears on the line.
Bytes frame(uint8_t cmd, const Bytes& payload);

struct ParsedFrame {
    uint8_t cmd;
    Bytes payload;
};
// Splits a well-formed stream of frames; fails the test on anything else.
std::vector<ParsedFrame> parse_frames(const Bytes& stream);

// A random stream from the DTU: data frames (some empty, some long), frames of
// other commands, noise and, with damaged, headers that are wrong or cut
// short.  expected is the data payloads in order; frame_ends the offsets just
// past each intact frame, which no receiving call may read across.
struct StreamOptions {
    int items = 150;
    int max_payload = 600;
    bool damaged = false;
};
struct Stream {
    Bytes bytes, expected;
    std::vector<size_t> frame_ends;
};
Stream random_stream(std::mt19937& rng, const StreamOptions& o);
int pick(std::mt19937& rng, int lo, int hi);

// Whether this machine can give a pseudo-terminal; tests that need one skip
// where it cannot.
bool pty_available();

// Gives a descriptor a number no other fixture of this process has used, so
// per-descriptor state in the library never carries over between fixtures.
int unique_fd(int fd);
void set_nonblocking(int fd);

// A socketpair whose library end is non-blocking like the port; a thread on
// the other end records every packet with its arrival time.  With
// SOCK_SEQPACKET each write() of the library is one packet.
class Sink {
public:
    explicit Sink(int type = SOCK_SEQPACKET);
    ~Sink();
    int fd() const { return lib_; }
    int peer() const { return peer_; }
    struct Packet {
        Clock::time_point at;
        Bytes bytes;
    };
    // Waits until at least total bytes have arrived (or a generous timeout).
    std::vector<Packet> packets(size_t total = 0);
    Bytes bytes(size_t total = 0);
    std::vector<size_t> sizes(size_t total = 0);

private:
    void run();
    int lib_ = -1, peer_ = -1;
    std::mutex m_;
    std::condition_variable arrived_;
    std::vector<Packet> got_;
    size_t total_ = 0;
    std::thread reader_;
};

// A non-blocking stream socketpair: the test writes chunks into one end, the
// receiver reads the other.
class Feed {
public:
    Feed();
    ~Feed();
    int fd() const { return lib_; }
    void put(const Bytes& b);
    Bytes take_written();  // what the library wrote towards the peer
    size_t waiting() const;  // bytes the library has not read yet
    void hang_up();          // the far end stops sending (end of file)
    // Shrinks the library end's output queue, so that a far end which does
    // not read holds the writer up soon.
    void small_queue();
    // Puts stream on the line in random chunks of 1 to max_chunk bytes and
    // calls after_chunk once each chunk is readable, with the bytes put so far.
    void put_in_chunks(const Bytes& stream, std::mt19937& rng, int max_chunk,
                       const std::function<void(size_t put)>& after_chunk);

private:
    int lib_ = -1, peer_ = -1;
};

}  // namespace zt
