/*
 * Plays the device end of a framed link over a file descriptor. One thread, serve(), reads bytes,
 * logs them raw, cuts them into frames and passes each to handle(), which replies at once or
 * queues a probe answer in due_ for send_due(). m_ guards that queue and the two logs, while
 * write_m_ keeps frames sent from different threads whole on the line. The observer of received
 * frames is read without a lock, so it has to be in place before start().
 */
#include "peer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "link/frame.hpp"

namespace zeldtu::dtu {

// Bytes that open no valid header are skipped one at a time until the sync bytes and the header
// sum agree. A frame cut short stays in buf_ from its header on and is tried again at the next
// call.
void FrameParser::feed(const uint8_t* p, size_t n, const std::function<void(uint8_t, Bytes)>& on_frame) {
    buf_.insert(buf_.end(), p, p + n);
    size_t i = 0;
    while (buf_.size() - i >= static_cast<size_t>(kHeaderSize)) {
        const uint8_t* h = buf_.data() + i;
        if (h[0] != kSync[0] || h[1] != kSync[1] || h[2] != kSync[2] || h[7] != header_sum(h[5], h[6])) {
            ++i;
            continue;
        }
        // Low byte first: h[5] = 0x34 and h[6] = 0x12 give 0x1234, a payload of 4660 bytes.
        const size_t len = h[5] | (h[6] << 8);
        if (buf_.size() - i - kHeaderSize < len) break;
        on_frame(h[3], Bytes(h + kHeaderSize, h + kHeaderSize + len));
        i += kHeaderSize + len;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(i));
}

Peer::Peer(int fd, Options options) : fd_(fd), opt_(std::move(options)) {
    silent_ = opt_.silent;
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
}

Peer::~Peer() {
    // The thread uses the pipe and the other members, so it is joined before anything is closed.
    // fd_ is not closed here.
    stop();
    if (wake_[0] >= 0) {
        close(wake_[0]);
        close(wake_[1]);
    }
}

void Peer::start() { thread_ = std::thread([this] { serve(); }); }

void Peer::stop() {
    if (!thread_.joinable()) return;
    const char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }
    thread_.join();
}

// Affects probes handled from now on; answers already in due_ still go out.
void Peer::set_silent(bool s) { silent_ = s; }

double Peer::now() const {
    if (opt_.clock) return opt_.clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

void Peer::serve() {
    FrameParser parser;
    uint8_t buf[4096];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int r = poll(p, 2, next_due_ms());
        if (!opt_.clock) send_due();
        if (r < 0 && errno == EINTR) continue;
        // The wake byte is never read out of the pipe, so a start() after stop() would end here at
        // once.
        if (r < 0 || (p[1].revents & POLLIN) != 0) return;
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // While the other side is closed, poll() on fd_ returns at once with a hang-up. Waiting on
        // the wake pipe alone paces the loop at 10 ms and still lets stop() through.
        if (n < 0 && errno == EIO) {
            // A pseudo-terminal whose other side is closed: wait for it to be opened again.
            poll(&p[1], 1, 10);
            if ((p[1].revents & POLLIN) != 0) return;
            continue;
        }
        if (n <= 0) return;
        {
            std::lock_guard<std::mutex> g(m_);
            received_.insert(received_.end(), buf, buf + n);
        }
        parser.feed(buf, static_cast<size_t>(n), [this](uint8_t cmd, Bytes payload) { handle(cmd, std::move(payload)); });
    }
}

// Tells the observer, responds, then records: whoever waits for a frame to
// be recorded finds the response (or the held probe answer) already arranged.
void Peer::handle(uint8_t cmd, Bytes payload) {
    Frame f{cmd, std::move(payload), now()};
    if (observer_) observer_(f);
    if (cmd == DTU_CMD_PROBE && !silent_ && f.at >= opt_.silent_s) {
        std::lock_guard<std::mutex> g(m_);
        // A probe at 2.000 s with a delay of 0.005 s falls due at 2.005 s. The delay is the same
        // for each, so the front of the queue is the earliest.
        due_.push_back(f.at + opt_.answer_delay_s);
    } else if (cmd == DTU_CMD_DATA && opt_.echo && !f.payload.empty()) {
        send_frame(DTU_CMD_DATA, f.payload);
    } else if (cmd == DTU_CMD_CONFIG) {
        for (int i = 0; i < opt_.empty_after_config; ++i) send_frame(DTU_CMD_DATA, {});
    }
    std::lock_guard<std::mutex> g(m_);
    frames_.push_back(std::move(f));
    cv_.notify_all();
}

int Peer::next_due_ms() const {
    std::lock_guard<std::mutex> g(m_);
    if (due_.empty() || opt_.clock) return -1;
    // The extra millisecond makes up for the truncation, so poll() does not wake early and spin:
    // 5.2 ms left gives 6, and 3 ms overdue gives 0.
    return std::max(0, static_cast<int>((due_.front() - now()) * 1000) + 1);
}

int Peer::send_due() {
    int n = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (due_.empty() || due_.front() > now()) return n;
            // Taken off under the lock but sent after it is released, because a send can block.
            due_.erase(due_.begin());
        }
        send_frame(DTU_CMD_PROBE, {opt_.answer});
        ++n;
    }
}

void Peer::write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd_, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd q{fd_, POLLOUT, 0};
            poll(&q, 1, 100);
        } else {
            return;
        }
    }
}

// write_m_ is held throughout, also while the observer runs, so that observer must not call
// send_frame() itself.
void Peer::send_frame(uint8_t cmd, const Bytes& payload) {
    Bytes out;
    std::lock_guard<std::mutex> g(write_m_);
    if (sent_observer_) sent_observer_(cmd, payload);
    static std::minstd_rand rng(7);
    // One to six bytes. The sum runs from 0x56 to 0x11D and the cast wraps its top to 0x00-0x1D,
    // so 0x1E to 0x55 never appear.
    if (opt_.noise) {
        // Noise avoids the first sync byte so that it cannot open a header.
        for (int i = 0, k = static_cast<int>(rng() % 6) + 1; i < k; ++i) out.push_back(static_cast<uint8_t>(0x56 + rng() % 200));
    }
    const Header h = make_header(cmd, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
    if (!opt_.split) {
        write_all(out.data(), out.size());
        return;
    }
    for (size_t i = 0; i < out.size();) {
        const size_t k = std::min(out.size() - i, static_cast<size_t>(rng() % 3 + 1));
        write_all(out.data() + i, k);
        i += k;
        usleep(2000);
    }
}

std::vector<Frame> Peer::frames() const {
    std::lock_guard<std::mutex> g(m_);
    return frames_;
}

Bytes Peer::received() const {
    std::lock_guard<std::mutex> g(m_);
    return received_;
}

bool Peer::wait_for(const std::function<bool(const std::vector<Frame>&)>& pred, std::chrono::milliseconds timeout) const {
    // pred runs with m_ held, so it must use the vector it is given and not call frames() or
    // received(). On timeout the result is what pred says then.
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] { return pred(frames_); });
}

}  // namespace zeldtu::dtu
