// SPDX-License-Identifier: MIT
// Captures of a tapped line, as pcap files that the field's own tools read.
// The link type is USER0; each record is one direction byte (with the tap's
// verdict) and then the bytes of one frame or of one fault, as the tap
// recognised them, stamped with the time the tap read the last of them.  The
// records of one direction, joined, are the bytes that went that way.
//
// Built with libpcap (capture_reader.cpp, capture_writer.cpp over
// pcap_file) or without (no_capture.cpp, whose calls all say that this build
// has none).
#pragma once

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wake.hpp"
#include "record.hpp"

namespace zeldtu::tools {

inline constexpr int kCaptureLinkType = 147;  // LINKTYPE_USER0

// Null where captures are built; else why there are none, for the tools to
// refuse their capture options with.
const char* captures_missing();

// Reads a capture ("-": standard input), handing each record to take as it
// is read, so that a reader keeps it in the form it needs.  False, with why
// set to a sentence naming the file and the record, when it cannot be read
// or is not a capture of this kind: another link type, a truncated file, a
// record cut short, empty, a direction byte only or an unknown one.
using RecordSink = std::function<void(Record&&)>;
bool read_capture(const char* path, const RecordSink& take, std::string& why);
// The same, into out.
bool read_capture(const char* path, std::vector<Record>& out, std::string& why);

class PcapFile;  // the file as libpcap writes it

// Writes records as they come without ever holding up the caller: they are
// queued, and a thread of its own writes them to the file.  Standard
// output is flushed after every record, a file whenever the queue runs dry.
class CaptureWriter {
public:
    using Clock = std::chrono::steady_clock;
    // How long the writer may wait with records to write and the reader
    // taking nothing before the capture counts as failed: a reader that has
    // stopped reading, a disk that hangs.  A slow reader takes something
    // every so often, and is waited for.
    static constexpr std::chrono::milliseconds kStall{10000};
    // The most the capture holds queued (its records' bytes, those being
    // written included).  A reader slower than the line falls behind until
    // the queue reaches it: the capture then ends, said, rather than the
    // tool's memory growing without end.
    static constexpr size_t kMostQueued = 4 << 20;

    // Opens path ("-": standard output) and writes the file header.  Null,
    // with why set, when that cannot be done.
    static std::unique_ptr<CaptureWriter> open(const char* path, std::string& why,
                                               std::chrono::milliseconds stall = kStall,
                                               size_t most_queued = kMostQueued);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Queues one record of n bytes (n > 0).  A run longer than one record
    // holds is queued as several, each with the verdict.
    void add(Side to, Verdict verdict, std::span<const uint8_t> bytes, const timeval& at);
    // A descriptor that becomes readable once the capture has failed: a
    // write failed, or a record waited the stall time to be taken (the
    // writer times that itself).
    int failed_fd() const { return failed_.fd(); }
    // Empty while all is well; else what failed, e.g. "No space left on
    // device", "not taken for 10.0 s" or "fallen behind the line: 4194304
    // bytes queued".
    std::string failure();
    // Writes out the queue and closes the file: a reader that takes
    // something at least every stall time is waited for, but never longer
    // than `within` in all (a stop ends promptly whatever the reader does),
    // and a capture that has already ended is not waited for.  False, with
    // why set, when not all of the capture was written.
    bool finish(std::string& why, Clock::duration within = Clock::duration::max());

private:
    struct Pending {
        Bytes data;  // direction byte and bytes
        timeval at;
    };
    CaptureWriter(std::chrono::milliseconds stall, size_t most_queued);
    void queue(Side to, Verdict verdict, std::span<const uint8_t> bytes, const timeval& at);
    void run();
    bool write_batch(const std::deque<Pending>& batch);
    bool write_records(const std::deque<Pending>& batch);
    bool wait_written(std::unique_lock<std::mutex>& g, Clock::time_point end);
    void close_file();
    void give_up(const std::string& why);
    std::string stall_text() const;
    void fail(const std::string& why);

    const std::chrono::milliseconds stall_;
    const size_t most_queued_;
    size_t queued_ = 0;  // bytes of the queue's records and the batch's
    std::unique_ptr<PcapFile> file_;
    WakePipe failed_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Pending> queue_;
    std::string error_;
    bool closing_ = false;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace zeldtu::tools
