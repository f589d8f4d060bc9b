// SPDX-License-Identifier: MIT
#include "pcap_file.hpp"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "capture.hpp"

namespace zeldtu::tools {

// Stacks three layers: a file descriptor, the bounded stream over it and libpcap's dumper over the
// stream. Opening builds them in that order and flushes the header, so a caller gets an object
// only once that flush has succeeded. pcap_dump returns nothing, so a failed write shows up later,
// from flush() or in the stream's error.
static_assert(kCaptureLinkType == DLT_USER0);

std::unique_ptr<PcapFile> PcapFile::open(const char* path, std::string& why) {
    const bool std_out = std::string(path) == "-";
    const std::string name = std_out ? "standard output" : path;
    const int fd = std_out ? STDOUT_FILENO : ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = name + ": " + strerror(errno);
        return nullptr;
    }
    std::unique_ptr<PcapFile> f(new PcapFile(fd, std_out));
    if (!f->open_dumper(name, why)) return nullptr;
    return f;
}

// libpcap's writer over the stream, the file header written.
bool PcapFile::open_dumper(const std::string& name, std::string& why) {
    FILE* f = stream_.open();
    if (f == nullptr) {
        why = name + ": " + strerror(errno);
        return false;
    }
    pcap_ = pcap_open_dead(DLT_USER0, kSnapLen);
    if (pcap_ == nullptr) {
        why = name + ": cannot be set up for writing";
        // No dumper holds f yet, so it is closed here; once pcap_dump_fopen succeeds, close() does
        // that through the dumper.
        fclose(f);
        return false;
    }
    dumper_ = pcap_dump_fopen(pcap_, f);
    if (dumper_ == nullptr) {
        why = name + ": " + pcap_geterr(pcap_);
        fclose(f);
        return false;
    }
    if (!flush()) {
        why = name + ": " + strerror(stream_.error() != 0 ? stream_.error() : EIO);
        return false;
    }
    return true;
}

PcapFile::~PcapFile() {
    close();
    if (pcap_ != nullptr) pcap_close(pcap_);
}

void PcapFile::write(std::span<const uint8_t> record, const timeval& at) {
    // Both lengths are the same: read_record refuses a record whose captured length differs from
    // its full one.
    const pcap_pkthdr h{at, static_cast<bpf_u_int32>(record.size()), static_cast<bpf_u_int32>(record.size())};
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, record.data());
}

bool PcapFile::flush() { return pcap_dump_flush(dumper_) == 0; }

int PcapFile::close() {
    if (dumper_ == nullptr) return 0;
    pcap_dump_close(dumper_);
    // Makes a second close(), such as the destructor's after an explicit one, a no-op that returns
    // 0.
    dumper_ = nullptr;
    return stream_.error();
}

}  // namespace zeldtu::tools
