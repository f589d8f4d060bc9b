// SPDX-License-Identifier: MIT
#include "capture.hpp"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>


namespace zeldtu::tools {

static_assert(kCaptureLinkType == DLT_USER0);

namespace {

// The largest record that readers take (libpcap's and Wireshark's limit):
// a frame always fits; a longer run of stray bytes goes in several records.
constexpr int kSnapLen = 262144;
constexpr size_t kMaxRun = kSnapLen - 1;

pcap_t* as_pcap(void* p) { return static_cast<pcap_t*>(p); }
pcap_dumper_t* as_dumper(void* p) { return static_cast<pcap_dumper_t*>(p); }

std::string named(const char* path, const std::string& what) {
    const std::string name = std::string(path) == "-" ? "standard input" : path;
    // libpcap's messages for a file that does not open name it already.
    if (what.rfind(name + ":", 0) == 0) return what;
    return name + ": " + what;
}

// A capture of another link type is not the tap's: said in why.
bool is_tap_capture(pcap_t* p, const char* path, std::string& why) {
    const int type = pcap_datalink(p);
    if (type == DLT_USER0) return true;
    const char* name = pcap_datalink_val_to_name(type);
    why = named(path, "link type " + std::string(name != nullptr ? name : "unknown") + " (" + std::to_string(type) +
                          "), not USER0 (147): not a capture of the tap");
    return false;
}

// What is wrong with a record's length, or null.
const char* record_fault(const pcap_pkthdr& h) {
    if (h.caplen == 0) return "is empty";
    if (h.caplen == 1) return "holds a direction byte only, no bytes";
    return nullptr;
}

// Reads the capture's record n and hands it to take.  False at the end, or
// with why set for a record that cannot be read.
bool read_record(pcap_t* p, const char* path, size_t n, const RecordSink& take, std::string& why) {
    pcap_pkthdr* h = nullptr;
    const u_char* d = nullptr;
    const int r = pcap_next_ex(p, &h, &d);
    if (r == PCAP_ERROR_BREAK) return false;
    const std::string at = "record " + std::to_string(n);
    if (r != 1) {
        why = named(path, pcap_geterr(p));
    } else if (h->caplen != h->len) {
        why = named(path, at + " holds " + std::to_string(h->caplen) + " of its " + std::to_string(h->len) + " bytes");
    } else if (const char* fault = record_fault(*h)) {
        why = named(path, at + " " + fault);
    } else if (std::optional<Record> rec = Record::from_direction(d[0], h->ts, Bytes(d + 1, d + h->caplen))) {
        take(std::move(*rec));
        return true;
    } else {
        why = named(path, at + " has an unknown direction byte " + std::to_string(d[0]));
    }
    return false;
}

}  // namespace

const char* captures_missing() { return nullptr; }

bool read_capture(const char* path, const RecordSink& take, std::string& why) {
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(path, err);
    if (p == nullptr) {
        why = named(path, err);
        return false;
    }
    struct Closer {
        pcap_t* p;
        ~Closer() { pcap_close(p); }
    } closer{p};
    if (!is_tap_capture(p, path, why)) return false;
    why.clear();
    for (size_t n = 1; read_record(p, path, n, take, why); ++n) {
    }
    return why.empty();
}

bool read_capture(const char* path, std::vector<Record>& out, std::string& why) {
    out.clear();
    return read_capture(path, [&out](Record&& r) { out.push_back(std::move(r)); }, why);
}

// libpcap writes the file through stdio; this stream under it writes to
// the descriptor with a bound on each wait, so that a reader that stops
// reading holds the writer thread only until the capture is given up: once
// the oldest record being written has waited the stall time, or at once
// when the capture is abandoned.
struct CaptureWriter::Sink {
    using Clock = CaptureWriter::Clock;
    int fd = -1;
    bool own = false;  // a file opened here; standard output stays open
    int error = 0;     // the first failure's errno
    bool stalled = false;
    // The writer thread's: while it has records to write, how long the
    // reader may take nothing, and when that runs out.
    Clock::duration patience = Clock::duration::max();
    Clock::time_point give_up_at = Clock::time_point::max();
    std::atomic<bool> abandon{false};
    std::atomic<unsigned long> taken{0};  // writes the reader took

    // Waits for room, at most 100 ms at a time so that abandon is seen.
    // False once the capture is given up.
    bool wait_for_room() {
        if (abandon) {
            error = ETIMEDOUT;
            return false;
        }
        const auto now = Clock::now();
        if (now >= give_up_at) {
            stalled = true;
            error = ETIMEDOUT;
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at - now).count();
        pollfd w{fd, POLLOUT, 0};
        const int r = poll(&w, 1, static_cast<int>(std::min<long>(left, 100)));
        if (r < 0 && errno != EINTR) error = errno;
        return r > 0;
    }

    static ssize_t write(void* cookie, const char* p, size_t n) {
        auto* s = static_cast<Sink*>(cookie);
        size_t done = 0;
        while (done < n && s->error == 0) {
            if (!s->wait_for_room()) continue;
            // No more than a pipe takes at once: a write after POLLOUT then
            // never blocks.
            const ssize_t k = ::write(s->fd, p + done, std::min(n - done, static_cast<size_t>(PIPE_BUF)));
            if (k < 0 && errno != EINTR && errno != EAGAIN) s->error = errno;
            if (k > 0) {
                done += static_cast<size_t>(k);
                s->took_some();
            }
        }
        return static_cast<ssize_t>(done);  // short: stdio marks the stream failed
    }
    // The reader took something: it is slow at worst, and is waited for.
    void took_some() {
        ++taken;
        if (patience != Clock::duration::max()) give_up_at = Clock::now() + patience;
    }
    void start_waiting(Clock::duration p) {
        patience = p;
        give_up_at = Clock::now() + p;
    }
    void stop_waiting() {
        patience = Clock::duration::max();
        give_up_at = Clock::time_point::max();
    }
    static int close(void* cookie) {
        auto* s = static_cast<Sink*>(cookie);
        if (s->own && ::close(s->fd) != 0 && s->error == 0) s->error = errno;
        return s->error == 0 ? 0 : -1;
    }
};

CaptureWriter::CaptureWriter(std::chrono::milliseconds stall, size_t most_queued) : stall_(stall), most_queued_(most_queued) {}

std::unique_ptr<CaptureWriter> CaptureWriter::open(const char* path, std::string& why, std::chrono::milliseconds stall,
                                                   size_t most_queued) {
    std::unique_ptr<CaptureWriter> w(new CaptureWriter(stall, most_queued));
    w->sink_ = std::make_unique<Sink>();
    Sink& s = *w->sink_;
    const bool std_out = std::string(path) == "-";
    const std::string name = std_out ? "standard output" : path;
    s.fd = std_out ? STDOUT_FILENO : ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s.fd < 0) {
        why = name + ": " + strerror(errno);
        return nullptr;
    }
    s.own = !std_out;
    w->flush_each_ = std_out;
    if (!w->failed_.open()) {
        why = std::string("no pipe: ") + strerror(errno);
        if (s.own) ::close(s.fd);
        return nullptr;
    }
    if (!w->open_dumper(name, why)) return nullptr;
    w->thread_ = std::thread([p = w.get()] { p->run(); });
    return w;
}

// libpcap's writer over the sink, the file header written.
bool CaptureWriter::open_dumper(const std::string& name, std::string& why) {
    FILE* f = fopencookie(sink_.get(), "w", {nullptr, &Sink::write, nullptr, &Sink::close});
    pcap_ = pcap_open_dead(DLT_USER0, kSnapLen);
    if (f == nullptr) {
        why = name + ": " + strerror(errno);
        if (sink_->own) ::close(sink_->fd);
        return false;
    }
    if (pcap_ == nullptr) {
        why = name + ": cannot be set up for writing";
        fclose(f);
        return false;
    }
    dumper_ = pcap_dump_fopen(as_pcap(pcap_), f);
    if (dumper_ == nullptr) {
        why = name + ": " + pcap_geterr(as_pcap(pcap_));
        fclose(f);
        return false;
    }
    // The header goes out at once: a file that cannot be written is said
    // before the line is tapped.
    if (pcap_dump_flush(as_dumper(dumper_)) != 0) {
        why = name + ": " + strerror(sink_->error != 0 ? sink_->error : EIO);
        return false;
    }
    return true;
}

CaptureWriter::~CaptureWriter() {
    if (thread_.joinable()) {
        std::string why;
        finish(why);
    }
    if (dumper_ != nullptr) pcap_dump_close(as_dumper(dumper_));
    if (pcap_ != nullptr) pcap_close(as_pcap(pcap_));
}

void CaptureWriter::add(Side to, Verdict verdict, std::span<const uint8_t> bytes, const timeval& at) {
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    {
        std::lock_guard<std::mutex> g(m_);
        if (!error_.empty()) return;  // the capture has ended
        if (queued_ + n > most_queued_) {
            error_ = "fallen behind the line: " + std::to_string(queued_) + " bytes queued";
            failed_.wake();
            return;
        }
        queued_ += n;
        for (size_t off = 0; off < n; off += kMaxRun) {
            const size_t k = std::min(n - off, kMaxRun);
            Pending r{Bytes(k + 1), at};
            r.data[0] = direction_byte(to, verdict);
            std::copy(p + off, p + off + k, r.data.begin() + 1);
            queue_.push_back(std::move(r));
        }
    }
    cv_.notify_one();
}

void CaptureWriter::run() {
    // A reader that has gone is a failure to say, not a signal that ends the
    // tool: this thread's writes get EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
        cv_.wait(g, [this] { return !queue_.empty() || closing_; });
        if (queue_.empty()) break;
        std::deque<Pending> batch;
        batch.swap(queue_);
        g.unlock();
        const bool ok = write_batch(batch);
        g.lock();
        for (const Pending& r : batch) queued_ -= r.data.size() - 1;
        if (!ok) break;
    }
    done_ = true;
    cv_.notify_all();
}

bool CaptureWriter::write_batch(const std::deque<Pending>& batch) {
    pcap_dumper_t* d = as_dumper(dumper_);
    sink_->start_waiting(stall_);
    bool ok = true;
    for (const Pending& r : batch) {
        const pcap_pkthdr h{r.at, static_cast<bpf_u_int32>(r.data.size()), static_cast<bpf_u_int32>(r.data.size())};
        pcap_dump(reinterpret_cast<u_char*>(d), &h, r.data.data());
        if (flush_each_ && pcap_dump_flush(d) != 0) {
            ok = false;
            break;
        }
    }
    ok = ok && pcap_dump_flush(d) == 0 && sink_->error == 0;
    sink_->stop_waiting();
    if (sink_->stalled) {
        fail(stall_text());
    } else if (!ok) {
        fail(strerror(sink_->error != 0 ? sink_->error : EIO));
    }
    return ok;
}

// What waits is not written: the writer thread's wait ends at once.
void CaptureWriter::give_up(const std::string& why) {
    sink_->abandon = true;
    fail(why);
}

std::string CaptureWriter::stall_text() const {
    char t[64];
    snprintf(t, sizeof t, "not taken for %.1f s", std::chrono::duration<double>(stall_).count());
    return t;
}

void CaptureWriter::fail(const std::string& why) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (!error_.empty()) return;
        error_ = why;
    }
    failed_.wake();
}

std::string CaptureWriter::failure() {
    std::lock_guard<std::mutex> g(m_);
    return error_;
}

bool CaptureWriter::finish(std::string& why, Clock::duration within) {
    if (!thread_.joinable()) {
        why = error_;
        return error_.empty();
    }
    std::unique_lock<std::mutex> g(m_);
    closing_ = true;
    cv_.notify_all();
    // A slow reader is waited for as long as it takes something, up to the
    // end given.
    const auto end = within == Clock::duration::max() ? Clock::time_point::max() : Clock::now() + within;
    bool drained = done_;
    for (unsigned long taken = sink_->taken; !drained && error_.empty(); taken = sink_->taken) {
        drained = cv_.wait_until(g, std::min(end, Clock::now() + stall_), [this] { return done_; });
        if (drained || sink_->taken == taken || Clock::now() >= end) break;
    }
    const std::string left = "not taken by the stop: " + std::to_string(queued_) + " bytes of records left unwritten";
    const bool at_end = Clock::now() >= end;
    g.unlock();
    if (!drained) give_up(at_end ? left : stall_text());
    thread_.join();
    if (dumper_ != nullptr) {
        pcap_dump_close(as_dumper(dumper_));  // the stream's last flush and close
        dumper_ = nullptr;
        if (sink_->error != 0) fail(strerror(sink_->error));
    }
    g.lock();
    why = error_;
    return error_.empty();
}

}  // namespace zeldtu::tools
