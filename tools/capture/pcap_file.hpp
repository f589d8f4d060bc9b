// SPDX-License-Identifier: MIT
// A capture file of the tap's link type as libpcap writes it: the file
// header at the open, then a record at a time, over a bounded stream so
// that a reader that stops reading gives the writing up rather than holding
// it.  One thread writes it.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bounded_stream.hpp"

struct pcap;         // pcap_t
struct pcap_dumper;  // pcap_dumper_t

namespace zeldtu::tools {

class PcapFile {
public:
    // The largest record that readers take (libpcap's and Wireshark's
    // limit): a frame always fits; a longer run of stray bytes goes in
    // several records.
    static constexpr int kSnapLen = 262144;

    // Opens path ("-": standard output) and writes the file header, at once:
    // a file that cannot be written is said before the line is tapped.
    // Null, with why set, when that cannot be done.
    static std::unique_ptr<PcapFile> open(const char* path, std::string& why);
    ~PcapFile();  // close()
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;

    // Standard output: a live capture is watched, flushed every record.
    bool to_stdout() const { return to_stdout_; }
    // One record (its direction byte first), stamped at.
    void write(std::span<const uint8_t> record, const timeval& at);
    // What is buffered written out; false when that failed.
    bool flush();
    // The last flush and the file closed; the stream's errno, or 0.
    int close();
    BoundedStream& stream() { return stream_; }

private:
    PcapFile(int fd, bool to_stdout) : to_stdout_(to_stdout), stream_(fd, !to_stdout) {}
    bool open_dumper(const std::string& name, std::string& why);

    const bool to_stdout_;
    BoundedStream stream_;  // under the dumper, closed with it
    pcap* pcap_ = nullptr;
    pcap_dumper* dumper_ = nullptr;
};

}  // namespace zeldtu::tools
