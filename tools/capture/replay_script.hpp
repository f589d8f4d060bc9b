// SPDX-License-Identifier: MIT
// A capture in the one form its replay keeps it in (replay.hpp): built a
// record at a time as the capture is read, then only read, by the replay of
// every DTU plugged in.
#pragma once

#include <sys/time.h>

#include <array>
#include <cstdint>
#include <vector>

#include "record.hpp"

namespace zeldtu::tools {

// The numbers the application's frames are known by, counted alike on
// both sides.
struct FrameNumbering {
    std::array<int, 256> since_restart{};
    int data = 0;     // data frames since the last start-up
    int startups = 0;
    bool after_restart = false;  // a restart with neither a probe nor data since
    int next(uint8_t cmd);
};

// The capture in the one form the replay keeps it in, built a record at
// a time as it is read: what it needs of each record and the DTU's bytes,
// in about the room the file takes.
class ReplayScript {
public:
    static ReplayScript of(std::vector<Record> records);
    // Room for a file of that size; room not used costs no memory.
    void reserve(uint64_t file_bytes);
    void add(Record&& r);
    size_t records() const { return total_; }
    size_t dtu_records() const { return dtu_.size(); }

private:
    friend class Replay;
    struct AppFrame {
        int64_t at;  // microseconds into the capture
        int32_t number;   // as FrameNumbering counts it
        int32_t startup;  // for a data frame: the start-up it belongs to
        uint32_t record;  // its place among the capture's records, from 1
        uint32_t dtu_begin, dtu_end;  // the DTU records tied to it
        uint8_t cmd;
    };
    struct DtuRecord {
        int64_t at;
        uint64_t offset;  // of its bytes in bytes_
        uint32_t record;
        uint32_t size;
        uint8_t lead;  // its direction byte
    };
    std::vector<AppFrame> frames_;
    std::vector<DtuRecord> dtu_;
    Bytes bytes_;
    std::vector<uint32_t> data_;  // the data frames among frames_, by (start-up, number)
    size_t total_ = 0;
    uint32_t untied_ = 0;  // DTU records before the first application frame
    timeval first_{};
    FrameNumbering numbers_;
    bool restart_seen_ = false, probe_seen_ = false;
    bool headless_ = false;  // its first probe has no restart before it
};

}  // namespace zeldtu::tools
