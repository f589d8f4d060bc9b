// SPDX-License-Identifier: MIT
// The capture writer: records queued, bounded, and written by a thread of
// its own to the pcap file.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture.hpp"
#include "pcap_file.hpp"

namespace zeldtu::tools {

namespace {

// A longer run goes in several records.
constexpr size_t kMaxRun = PcapFile::kSnapLen - 1;

// A reader that has gone is a failure to say, not a signal that ends the
// tool: the calling thread's writes get EPIPE instead.
void block_pipe_signal() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace

CaptureWriter::CaptureWriter(std::chrono::milliseconds stall, size_t most_queued) : stall_(stall), most_queued_(most_queued) {}

std::unique_ptr<CaptureWriter> CaptureWriter::open(const char* path, std::string& why, std::chrono::milliseconds stall,
                                                   size_t most_queued) {
    std::unique_ptr<CaptureWriter> w(new CaptureWriter(stall, most_queued));
    if (!w->failed_.open()) {
        why = std::string("no pipe: ") + strerror(errno);
        return nullptr;
    }
    w->file_ = PcapFile::open(path, why);
    if (!w->file_) return nullptr;
    w->thread_ = std::thread([p = w.get()] { p->run(); });
    return w;
}

CaptureWriter::~CaptureWriter() {
    if (thread_.joinable()) {
        std::string why;
        finish(why);
    }
}

void CaptureWriter::add(Side to, Verdict verdict, std::span<const uint8_t> bytes, const timeval& at) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (!error_.empty()) return;  // the capture has ended
        if (queued_ + bytes.size() > most_queued_) {
            error_ = "fallen behind the line: " + std::to_string(queued_) + " bytes queued";
            failed_.wake();
            return;
        }
        queue(to, verdict, bytes, at);
    }
    cv_.notify_one();
}

// As records of kMaxRun bytes at most, each with the direction byte.
void CaptureWriter::queue(Side to, Verdict verdict, std::span<const uint8_t> bytes, const timeval& at) {
    queued_ += bytes.size();
    for (size_t off = 0; off < bytes.size(); off += kMaxRun) {
        const auto run = bytes.subspan(off, std::min(bytes.size() - off, kMaxRun));
        Pending r{Bytes(run.size() + 1), at};
        r.data[0] = direction_byte(to, verdict);
        std::copy(run.begin(), run.end(), r.data.begin() + 1);
        queue_.push_back(std::move(r));
    }
}

void CaptureWriter::run() {
    block_pipe_signal();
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

// The reader is given the stall time to take each part of the batch.
bool CaptureWriter::write_batch(const std::deque<Pending>& batch) {
    BoundedStream& s = file_->stream();
    s.start_waiting(stall_);
    const bool ok = write_records(batch);
    s.stop_waiting();
    if (s.stalled()) {
        fail(stall_text());
    } else if (!ok) {
        fail(strerror(s.error() != 0 ? s.error() : EIO));
    }
    return ok;
}

bool CaptureWriter::write_records(const std::deque<Pending>& batch) {
    for (const Pending& r : batch) {
        file_->write(r.data, r.at);
        if (file_->to_stdout() && !file_->flush()) return false;
    }
    return file_->flush() && file_->stream().error() == 0;
}

// What waits is not written: the writer thread's wait ends at once.
void CaptureWriter::give_up(const std::string& why) {
    file_->stream().abandon();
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
    const auto end = within == Clock::duration::max() ? Clock::time_point::max() : Clock::now() + within;
    const bool drained = wait_written(g, end);
    const std::string left = "not taken by the stop: " + std::to_string(queued_) + " bytes of records left unwritten";
    const bool at_end = Clock::now() >= end;
    g.unlock();
    if (!drained) give_up(at_end ? left : stall_text());
    thread_.join();
    close_file();
    g.lock();
    why = error_;
    return error_.empty();
}

// A slow reader is waited for as long as it takes something, up to end.
// Whether the writer thread wrote everything.
bool CaptureWriter::wait_written(std::unique_lock<std::mutex>& g, Clock::time_point end) {
    const BoundedStream& s = file_->stream();
    bool drained = done_;
    for (unsigned long taken = s.taken(); !drained && error_.empty(); taken = s.taken()) {
        drained = cv_.wait_until(g, std::min(end, Clock::now() + stall_), [this] { return done_; });
        if (drained || s.taken() == taken || Clock::now() >= end) break;
    }
    return drained;
}

// The stream's last flush and close.
void CaptureWriter::close_file() {
    if (const int e = file_->close(); e != 0) fail(strerror(e));
}

}  // namespace zeldtu::tools
