// SPDX-License-Identifier: MIT
// The capture part of a build without libpcap: every call says so.
#include "capture.hpp"

namespace zeldtu::tools {

namespace {
constexpr const char* kNone = "this build has no captures (built without libpcap)";
}

// Never made here: the writer's file is only named.
class PcapFile {};

const char* captures_missing() { return kNone; }

bool read_capture(const char*, const RecordSink&, std::string& why) {
    why = kNone;
    return false;
}

bool read_capture(const char*, std::vector<Record>&, std::string& why) {
    why = kNone;
    return false;
}

std::unique_ptr<CaptureWriter> CaptureWriter::open(const char*, std::string& why, std::chrono::milliseconds, size_t) {
    why = kNone;
    return nullptr;
}

CaptureWriter::CaptureWriter(std::chrono::milliseconds stall, size_t most_queued) : stall_(stall), most_queued_(most_queued) {}
CaptureWriter::~CaptureWriter() = default;
void CaptureWriter::add(Side, Verdict, std::span<const uint8_t>, const timeval&) {}
std::string CaptureWriter::failure() { return kNone; }

bool CaptureWriter::finish(std::string& why, Clock::duration) {
    why = kNone;
    return false;
}

}  // namespace zeldtu::tools
