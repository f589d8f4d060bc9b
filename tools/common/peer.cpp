#include "peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "describe.hpp"

namespace zeldtu::tools {

namespace {
// The shortest wait a poll gives: each piece still comes in a read of its
// own to a reader that is awake, and long split sends (32 KiB echoed in
// pieces, about 24 s) take two thirds of the time a gap of two took.
constexpr auto kSplitGap = std::chrono::milliseconds(1);
}

Peer::Peer(int fd, Options options) : fd_(fd), opt_(std::move(options)), echo_(opt_.echo) {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    for (int w : wake_) {
        if (w >= 0) fcntl(w, F_SETFL, O_NONBLOCK);
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Peer::~Peer() {
    stop();
    if (wake_[0] >= 0) {
        close(wake_[0]);
        close(wake_[1]);
    }
}

void Peer::start() { thread_ = std::thread([this] { serve(); }); }

void Peer::wake() {
    const char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
        // Full: the serving thread has wake-ups enough waiting.
    }
}

void Peer::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake();
    thread_.join();
}

void Peer::set_silent(bool s) { silent_ = s; }

void Peer::on_frame(std::function<void(const Frame&)> f) {
    std::lock_guard<std::mutex> g(m_);
    observer_ = std::move(f);
}

double Peer::now() const {
    if (opt_.clock) return opt_.clock();
    return std::chrono::duration<double>(Clock::now() - t0_).count();
}

bool Peer::output_waiting(Clock::time_point at) const { return !out_.empty() && (!opt_.split || at >= next_piece_at_); }

int Peer::poll_timeout_ms(Clock::time_point at) const {
    std::lock_guard<std::mutex> g(m_);
    int t = -1;
    if (!due_.empty() && !opt_.clock) t = std::max(0, static_cast<int>((due_.front() - now()) * 1000) + 1);
    if (!out_.empty() && opt_.split && at < next_piece_at_) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next_piece_at_ - at).count();
        t = t < 0 ? static_cast<int>(ms) : std::min(t, static_cast<int>(ms));
    }
    if (parser_.mid_frame()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_byte_ + kQuietTime - Clock::now()).count();
        const int ms = std::max(0, static_cast<int>(left));
        t = t < 0 ? ms : std::min(t, ms);
    }
    return t;
}

// Whatever ends the serving ends the frame in progress.
void Peer::serve() {
    serve_line();
    parser_.quiet(*this);
    tell_given_up();
}

// A frame is given up only once the line is known to have been quiet: the
// quiet time has passed since the last bytes and the port, just looked at,
// had none waiting.  Judged by the gap between our own reads instead, a
// serving thread kept off the CPU would give up frames whose bytes arrived
// on time and were waiting for it.
void Peer::apply_quiet_rule() {
    if (parser_.mid_frame() && Clock::now() - last_byte_ >= kQuietTime) parser_.quiet(*this);
}

// The log tells a half frame given up once the quiet ends, so that it can
// say how long the line was quiet.
void Peer::tell_given_up() {
    if (given_up_.empty()) return;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_byte_);
    if (fault_observer_) fault_observer_(fault::kCutShort, given_up_ + ", line quiet " + std::to_string(quiet.count()) + " ms");
    given_up_.clear();
}

void Peer::serve_line() {
    for (;;) {
        short events = POLLIN;
        const auto at = Clock::now();
        {
            std::lock_guard<std::mutex> g(m_);
            if (output_waiting(at)) events |= POLLOUT;
        }
        pollfd p[2] = {{fd_, events, 0}, {wake_[0], POLLIN, 0}};
        const int r = poll(p, 2, poll_timeout_ms(at));
        if (stopping_) return;
        if (r < 0 && errno != EINTR) return;
        if (!opt_.clock) send_due();
        if (r <= 0) {
            apply_quiet_rule();
            continue;
        }
        if ((p[1].revents & POLLIN) != 0) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if ((p[0].revents & POLLOUT) != 0 && !write_some()) return;
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_line()) return;
        apply_quiet_rule();
    }
}

// False when the line is gone for good.
bool Peer::read_line() {
    uint8_t buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0 && errno == EIO) {
        // A pseudo-terminal whose other side is closed: wait for it to be opened again.
        pollfd w{wake_[0], POLLIN, 0};
        poll(&w, 1, 10);
        return !stopping_;
    }
    if (n <= 0) return false;
    if (bytes_observer_) bytes_observer_();
    tell_given_up();
    last_byte_ = Clock::now();
    parser_.feed({buf, static_cast<size_t>(n)}, *this);
    return true;
}

// Hands the driver what it takes of the next piece.  False on a line that is
// gone for good.
bool Peer::write_some() {
    std::lock_guard<std::mutex> g(m_);
    if (out_.empty()) return true;
    Piece& piece = out_.front();
    const ssize_t w = write(fd_, piece.bytes.data() + piece.done, piece.bytes.size() - piece.done);
    if (w < 0) return errno == EINTR || errno == EAGAIN || errno == EIO;
    piece.done += static_cast<size_t>(w);
    if (piece.done == piece.bytes.size()) {
        out_.pop_front();
        next_piece_at_ = Clock::now() + kSplitGap;
    }
    return true;
}

// Tells the observer, responds, then records: whoever waits for a frame to be
// recorded finds the response (or the held probe answer) already queued.
void Peer::frame(FrameBytes fb) {
    const uint8_t cmd = fb.cmd();
    Frame f{cmd, Bytes(fb.payload().begin(), fb.payload().end()), now()};
    std::function<void(const Frame&)> observer;
    {
        std::lock_guard<std::mutex> g(m_);
        observer = observer_;
    }
    if (observer) observer(f);
    if (cmd == DTU_CMD_PROBE && !silent_ && f.at >= opt_.silent_s) {
        std::lock_guard<std::mutex> g(m_);
        due_.push_back(f.at + opt_.answer_delay_s);
    } else if (cmd == DTU_CMD_DATA && echo_ && !f.payload.empty()) {
        send_frame(DTU_CMD_DATA, f.payload);
    } else if (cmd == DTU_CMD_CONFIG) {
        for (int i = 0; i < opt_.empty_after_config; ++i) send_frame(DTU_CMD_DATA, {});
    }
    std::lock_guard<std::mutex> g(m_);
    frames_.push_back(std::move(f));
    cv_.notify_all();
}

void Peer::fault(const char* name, const std::string& detail, std::span<const uint8_t> bytes) {
    if (!fault_observer_) return;
    const size_t n = bytes.size();
    const std::string count = std::to_string(n) + (n == 1 ? " byte" : " bytes");
    if (std::string_view(name) == fault::kCutShort) {
        given_up_ = "half frame of " + count + " given up";
    } else if (std::string_view(name) == fault::kStray) {
        fault_observer_(name, count + " skipped: " + hex_list(bytes));
    } else {
        fault_observer_(name, detail);
    }
}

int Peer::send_due() {
    int n = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (due_.empty() || due_.front() > now()) return n;
            due_.erase(due_.begin());
        }
        send_frame(DTU_CMD_PROBE, {opt_.answer});
        ++n;
    }
}

void Peer::send_frame(uint8_t cmd, const Bytes& payload) {
    if (sent_observer_) sent_observer_(cmd, payload);
    Bytes out;
    std::lock_guard<std::mutex> g(m_);
    if (opt_.noise) {
        // Noise avoids the first sync byte so that it cannot open a header.
        for (int i = 0, k = static_cast<int>(rng_() % 6) + 1; i < k; ++i) out.push_back(static_cast<uint8_t>(0x56 + rng_() % 200));
    }
    const Header h = make_header(cmd, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
    if (!opt_.split) {
        out_.push_back({std::move(out)});
    } else {
        for (size_t i = 0; i < out.size();) {
            const size_t k = std::min(out.size() - i, static_cast<size_t>(rng_() % 3 + 1));
            out_.push_back({Bytes(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i + k))});
            i += k;
        }
    }
    wake();
}

void Peer::send_bytes(const Bytes& bytes) {
    {
        std::lock_guard<std::mutex> g(m_);
        out_.push_back({bytes});
    }
    wake();
}

std::vector<Frame> Peer::frames() const {
    std::lock_guard<std::mutex> g(m_);
    return frames_;
}

bool Peer::wait_for(const std::function<bool(const std::vector<Frame>&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] { return pred(frames_); });
}

}  // namespace zeldtu::tools
