// SPDX-License-Identifier: MIT
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <cstdio>

#include "zeldtu.h"

namespace zt {

// Builds, damages and takes apart the frames the tests put on a line, and runs the socketpairs
// that stand in for it. frame() lays out the bytes, random_stream() strings frames and noise
// together while recording what a receiver should deliver, and parse_frames() undoes the layout.
// Sink fills its packet list from a reader thread under a mutex, and its accessors wait on a byte
// total; Feed has no thread, so the test itself moves bytes through the peer end. Both get their
// descriptors through unique_fd().
Bytes hex(const std::string& s) {
    Bytes out;
    unsigned v = 0;
    int n = 0;
    for (char c : s) {
        // Other characters are skipped without resetting a half-built byte, so "5 5" also gives
        // 0x55; a lone last digit is dropped.
        if (isxdigit(static_cast<unsigned char>(c))) {
            v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
            if (++n == 2) {
                out.push_back(static_cast<uint8_t>(v));
                v = 0;
                n = 0;
            }
        }
    }
    return out;
}

std::string to_hex(const Bytes& b) {
    std::string s;
    // Exactly two digits, the space and the terminating zero.
    char t[4];
    for (uint8_t x : b) {
        snprintf(t, sizeof t, "%02X ", x);
        s += t;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes frame(uint8_t cmd, const Bytes& payload) {
    const auto n = payload.size();
    // The length goes low byte first, and the check byte is the sum of both halves modulo 256: 511
    // payload bytes give FF 01 and check 00. The field has 16 bits, so a payload must stay below
    // 65536 bytes.
    const auto lo = static_cast<uint8_t>(n & 0xFF), hi = static_cast<uint8_t>(n >> 8);
    Bytes out = {0x55, 0xFF, 0xAA, cmd, 0x01, lo, hi, static_cast<uint8_t>(lo + hi)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<ParsedFrame> parse_frames(const Bytes& s) {
    std::vector<ParsedFrame> out;
    size_t i = 0;
    while (i < s.size()) {
        // The size test comes first, so the indexes up to i + 7 stay in range. The command byte at
        // i + 3 is not checked but handed to the caller.
        if (s.size() - i < 8 || s[i] != 0x55 || s[i + 1] != 0xFF || s[i + 2] != 0xAA || s[i + 4] != 0x01 ||
            s[i + 7] != static_cast<uint8_t>(s[i + 5] + s[i + 6])) {
            ADD_FAILURE() << "not a frame at offset " << i << ": " << to_hex(Bytes(s.begin() + static_cast<long>(i), s.end()));
            return out;
        }
        const size_t len = s[i + 5] + 256u * s[i + 6];
        // At least 8 bytes are left here, so the unsigned subtraction cannot wrap.
        if (s.size() - i - 8 < len) {
            ADD_FAILURE() << "frame at offset " << i << " is cut short";
            return out;
        }
        out.push_back({s[i + 3], Bytes(s.begin() + static_cast<long>(i + 8), s.begin() + static_cast<long>(i + 8 + len))});
        i += 8 + len;
    }
    return out;
}

// Both bounds are inclusive.
int pick(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

namespace {

Bytes random_bytes(std::mt19937& rng, int n, int lo = 0, int hi = 255) {
    Bytes b(static_cast<size_t>(n));
    for (auto& x : b) x = static_cast<uint8_t>(pick(rng, lo, hi));
    return b;
}

// A header that the receiver must reject or never complete.  Its length stays
// below 0x55, so that a header cut short cannot form a valid one with the
// bytes of the next frame.
Bytes damaged_frame(std::mt19937& rng) {
    Bytes f = frame(static_cast<uint8_t>(pick(rng, 1, 6)), random_bytes(rng, pick(rng, 0, 0x54)));
    switch (pick(rng, 0, 2)) {
        // The header stays consistent except for a command outside 1 to 6: either 0 or 7 to 255.
        case 0: f[3] = static_cast<uint8_t>(pick(rng, 0, 1) == 0 ? 0 : pick(rng, 7, 255)); break;
        // Adding 1 to 255 modulo 256 never gives the old value back, so the check byte is wrong
        // for certain.
        case 1: f[7] = static_cast<uint8_t>(f[7] + pick(rng, 1, 255)); break;
        // At most 7 bytes remain, one short of a header.
        default: f.resize(static_cast<size_t>(pick(rng, 1, 7)));
    }
    return f;
}

}  // namespace

Stream random_stream(std::mt19937& rng, const StreamOptions& o) {
    Stream s;
    auto add = [&](const Bytes& b, bool intact) {
        s.bytes.insert(s.bytes.end(), b.begin(), b.end());
        // Taken after the insert, so the offset is the one just past the frame.
        if (intact) s.frame_ends.push_back(s.bytes.size());
    };
    for (int i = 0; i < o.items; ++i) {
        // Kinds 0 to 5 are data, 6 and 7 other commands, 8 a damaged frame and 9 noise; without
        // damaged, 8 becomes noise too.
        const int kind = pick(rng, 0, 9);
        if (kind < 6) {
            const Bytes p = random_bytes(rng, pick(rng, 0, 20) == 0 ? 0 : pick(rng, 1, o.max_payload));
            s.expected.insert(s.expected.end(), p.begin(), p.end());
            add(frame(DTU_CMD_DATA, p), true);
        } else if (kind < 8) {
            // These payloads stay out of expected, yet the frame's end is recorded because the
            // frame is intact.
            add(frame(static_cast<uint8_t>(pick(rng, 2, 6)), random_bytes(rng, pick(rng, 0, 40))), true);
        } else if (o.damaged && kind == 8) {
            add(damaged_frame(rng), false);
        } else {
            // Noise of an undamaged stream never holds 0x55, so that it cannot
            // open a header of its own.
            add(o.damaged ? random_bytes(rng, pick(rng, 1, 40)) : random_bytes(rng, pick(rng, 1, 30), 0x56, 0xFF),
                false);
        }
    }
    return s;
}

bool pty_available() {
    // The probe runs once per process; later calls return the stored answer.
    static const bool ok = [] {
        int m = -1, s = -1;
        if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return false;
        close(m);
        close(s);
        return true;
    }();
    return ok;
}

int unique_fd(int fd) {
    static std::atomic<int> next{300};
    // F_DUPFD takes the lowest free number not below its argument. The floor starts at 300 and
    // rises by one per call, so closing 300 does not bring it back for the next fixture.
    const int n = fcntl(fd, F_DUPFD, next.fetch_add(1));
    EXPECT_GE(n, 0);
    // The duplicate keeps the socket open; the caller owns only the returned number.
    close(fd);
    return n;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

Sink::Sink(int type) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
    lib_ = unique_fd(sv[0]);
    peer_ = unique_fd(sv[1]);
    set_nonblocking(lib_);
    // Started last, since run() reads peer_. That end stays blocking, so the thread sleeps in
    // recv() between packets.
    reader_ = std::thread([this] { run(); });
}

Sink::~Sink() {
    // The shutdown makes the blocked recv() return 0, which ends run() and lets join() finish; the
    // descriptors are closed only once the thread is gone.
    shutdown(lib_, SHUT_RDWR);
    reader_.join();
    close(lib_);
    close(peer_);
}

void Sink::run() {
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = recv(peer_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // Stamped before taking the lock, so waiting for a test that holds it does not delay the
        // recorded time.
        const auto at = Clock::now();
        std::lock_guard<std::mutex> g(m_);
        got_.push_back({at, Bytes(buf, buf + n)});
        total_ += static_cast<size_t>(n);
        arrived_.notify_all();
    }
}

std::vector<Sink::Packet> Sink::packets(size_t total) {
    std::unique_lock<std::mutex> g(m_);
    // A timeout is not reported: the caller gets whatever has arrived. A total of 0 returns at
    // once.
    arrived_.wait_for(g, std::chrono::seconds(10), [&] { return total_ >= total; });
    return got_;
}

Bytes Sink::bytes(size_t total) {
    Bytes out;
    for (const auto& p : packets(total)) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

std::vector<size_t> Sink::sizes(size_t total) {
    std::vector<size_t> out;
    for (const auto& p : packets(total)) out.push_back(p.bytes.size());
    return out;
}

Feed::Feed() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    lib_ = unique_fd(sv[0]);
    peer_ = unique_fd(sv[1]);
    set_nonblocking(lib_);
    // Lets take_written() stop when the queue is empty instead of blocking.
    set_nonblocking(peer_);
}

Feed::~Feed() {
    close(lib_);
    close(peer_);
}

void Feed::put(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = write(peer_, b.data() + off, b.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << "feed write failed";
        pollfd p{peer_, POLLOUT, 0};
        poll(&p, 1, 1000);
    }
    // Wait until the bytes are readable on the library's end.
    pollfd p{lib_, POLLIN, 0};
    poll(&p, 1, 1000);
}

void Feed::small_queue() {
    int small = 4096;
    setsockopt(lib_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

void Feed::put_in_chunks(const Bytes& s, std::mt19937& rng, int max_chunk,
                         const std::function<void(size_t)>& after_chunk) {
    for (size_t off = 0; off < s.size();) {
        // The last chunk is trimmed to what is left.
        const size_t n = std::min(s.size() - off, static_cast<size_t>(pick(rng, 1, max_chunk)));
        put(Bytes(s.begin() + static_cast<long>(off), s.begin() + static_cast<long>(off + n)));
        off += n;
        after_chunk(off);
    }
}

Bytes Feed::take_written() {
    Bytes out;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(peer_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

size_t Feed::waiting() const {
    int n = 0;
    // If the call fails, n keeps its 0.
    ioctl(lib_, FIONREAD, &n);
    return static_cast<size_t>(n);
}

}  // namespace zt

namespace zt {
// Only the sending direction closes, so take_written() can still collect what the library writes
// afterwards.
void Feed::hang_up() { shutdown(peer_, SHUT_WR); }
}  // namespace zt
