// SPDX-License-Identifier: MIT
// Captures written and read back, files that are not captures of the tap,
// and captures that cannot be written.
#include "capture/capture.hpp"
#include "capture/replay.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "fixtures.hpp"
#include "zeldtu.h"

namespace {

using zeldtu::tools::CaptureWriter;
using zeldtu::tools::Kind;
using zeldtu::tools::Record;
using zeldtu::tools::Side;
using zeldtu::tools::Verdict;
constexpr Side kToDtu = Side::dtu, kToApp = Side::host;

class CaptureFile : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/capture_test.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override {
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string file(const std::string& name) {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }
    static timeval at(long us) { return {1700000000 + us / 1000000, us % 1000000}; }

    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(CaptureFile, RecordsComeBackAsWritten) {
    const std::string path = file("line.pcap");
    const zt::Bytes probe = zt::frame(DTU_CMD_PROBE, {}), answer = zt::frame(DTU_CMD_PROBE, {0x01});
    const zt::Bytes noise(300000, 0x42);  // longer than one record holds
    std::string why;
    {
        auto w = CaptureWriter::open(path.c_str(), why);
        ASSERT_TRUE(w) << why;
        w->add(kToDtu, {Kind::frame}, probe, at(10));
        w->add(kToApp, {Kind::stray, true, false}, noise, at(5020));
        w->add(kToApp, {Kind::frame}, answer, at(5030));
        ASSERT_TRUE(w->finish(why)) << why;
    }
    std::vector<Record> r;
    ASSERT_TRUE(zeldtu::tools::read_capture(path.c_str(), r, why)) << why;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].to, kToDtu);
    EXPECT_EQ(r[0].bytes, probe);
    EXPECT_EQ(r[0].at.tv_usec, 10);
    EXPECT_EQ(r[1].to, kToApp);
    EXPECT_EQ(r[1].bytes.size() + r[2].bytes.size(), noise.size());
    EXPECT_EQ(r[1].bytes.size(), 262143u);
    EXPECT_EQ(r[3].bytes, answer);
    // The verdict comes back with each record, a run's on each of its parts.
    EXPECT_EQ(r[0].verdict, Verdict{Kind::frame});
    EXPECT_EQ(r[1].verdict, (Verdict{Kind::stray, true, false}));
    EXPECT_EQ(r[2].verdict, (Verdict{Kind::stray, true, false}));
    EXPECT_EQ(r[3].verdict, Verdict{Kind::frame});
    EXPECT_DOUBLE_EQ(zeldtu::tools::seconds_between(r[0].at, r[3].at), 0.00502);
}

// Writes records of the given link type straight through libpcap.
void write_raw(const std::string& path, int link_type, const std::vector<zt::Bytes>& records) {
    pcap_t* p = pcap_open_dead(link_type, 65535);
    pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
    ASSERT_NE(d, nullptr);
    for (const zt::Bytes& b : records) {
        const pcap_pkthdr h{{1700000000, 0}, static_cast<bpf_u_int32>(b.size()), static_cast<bpf_u_int32>(b.size())};
        pcap_dump(reinterpret_cast<u_char*>(d), &h, b.data());
    }
    pcap_dump_close(d);
    pcap_close(p);
}

TEST_F(CaptureFile, OtherFilesAreRefusedByName) {
    const std::string good = file("good.pcap"), ether = file("ether.pcap"), cut = file("cut.pcap"),
                      stub = file("stub.pcap"), bare = file("bare.pcap"), text = file("text.pcap"),
                      odd = file("odd.pcap"), empty = file("empty.pcap");
    write_raw(good, DLT_USER0, {zt::concat({{0}, zt::frame(DTU_CMD_PROBE, {})}), {1, 0x12, 0x34}});
    write_raw(ether, DLT_EN10MB, {zt::Bytes(60, 0)});
    write_raw(bare, DLT_USER0, {{1, 0x12}, {0}});
    write_raw(empty, DLT_USER0, {{1, 0x12}, {}});
    // Reserved bits set; a frame said to hold a rejected header.
    write_raw(odd, DLT_USER0, {{0x21, 0x12}, {0x07, 0x12}, {0x50, 0x12}});
    std::ifstream in(good, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() - 2);
    std::ofstream(stub, std::ios::binary) << whole.substr(0, 10);
    std::ofstream(text, std::ios::binary) << "55 FF AA 05 01 00 00 00, as text\n";
    const struct {
        std::string path, says;
    } cases[] = {
        {dir_ + "/missing.pcap", "missing.pcap: No such file or directory"},
        {ether, "ether.pcap: link type EN10MB (1), not USER0 (147): not a capture of the tap"},
        {cut, "cut.pcap: truncated dump file"},
        {stub, "stub.pcap: truncated dump file"},
        {bare, "bare.pcap: record 2 holds a direction byte only, no bytes"},
        {empty, "empty.pcap: record 2 is empty"},
        {text, "text.pcap: unknown file format"},
        {odd, "odd.pcap: record 2 has an unknown direction byte 7"},
    };
    for (const auto& c : cases) {
        std::vector<Record> r;
        std::string why;
        EXPECT_FALSE(zeldtu::tools::read_capture(c.path.c_str(), r, why)) << c.path;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.rfind(c.path, 0), 0u) << "the message names the file: " << why;
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Valgrind runs a program with its own library preloaded.
bool under_valgrind() {
    const char* preload = getenv("LD_PRELOAD");
    return preload != nullptr && strstr(preload, "vgpreload") != nullptr;
}

// A figure of /proc/self/status, in kB.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
    }
    return -1;
}

// A capture of 3 million one-byte records, read into the replay's form as
// it streams in: within twice the file's size, where holding the records
// took over thirteen times it.  (A sanitizer's allocator keeps what is
// freed, and valgrind's memory is counted with the program's: the figure is
// printed there, not held to, and a hundredth of the records is enough for
// what they check: the same reads and allocations, done in a second.)
TEST_F(CaptureFile, AReplayHoldsLessThanTwiceTheFile) {
    const std::string path = file("many.pcap");
    const bool held_to = !kSanitized && !under_valgrind();
    const int records = held_to ? 3000000 : 30000;
    {
        pcap_t* p = pcap_open_dead(DLT_USER0, 65535);
        pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
        ASSERT_NE(d, nullptr);
        const zt::Bytes probe = zt::concat({{0}, zt::frame(DTU_CMD_PROBE, {})});
        for (int i = 0; i < records; ++i) {
            const uint8_t stray[2] = {1, static_cast<uint8_t>(i)};
            const bool app = i % 100 == 0;
            const pcap_pkthdr h{{1700000000 + i / 1000, i % 1000}, app ? 9u : 2u, app ? 9u : 2u};
            pcap_dump(reinterpret_cast<u_char*>(d), &h, app ? probe.data() : stray);
        }
        pcap_dump_close(d);
        pcap_close(p);
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const long file_kb = static_cast<long>(st.st_size / 1024), before = status_kb("VmRSS:");
    zeldtu::tools::Replay::Script script;
    script.reserve(static_cast<uint64_t>(st.st_size));
    std::string why;
    ASSERT_TRUE(zeldtu::tools::read_capture(path.c_str(), [&script](Record&& r) { script.add(std::move(r)); }, why)) << why;
    EXPECT_EQ(script.records(), static_cast<size_t>(records));
    EXPECT_EQ(script.dtu_records(), static_cast<size_t>(records - records / 100));
    zeldtu::tools::Replay replay(std::make_shared<const zeldtu::tools::Replay::Script>(std::move(script)), [](const std::string&) {});
    EXPECT_EQ(replay.records(), static_cast<size_t>(records - records / 100));
    const long grown = status_kb("VmHWM:") - before;
    printf("replay of %d records: the file %ld kB, the replay's peak %ld kB (%.2f times)\n", records, file_kb, grown,
           static_cast<double>(grown) / static_cast<double>(file_kb));
    if (held_to) {
        EXPECT_LE(grown, 2 * file_kb);
    }
}

TEST_F(CaptureFile, AFullDiskIsSaidAtOnce) {
    std::string why;
    EXPECT_FALSE(CaptureWriter::open("/dev/full", why));
    EXPECT_EQ(why, "/dev/full: No space left on device");
    EXPECT_FALSE(CaptureWriter::open((dir_ + "/no/such/dir.pcap").c_str(), why));
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
}

bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// A pipe whose reader has gone: the failure is signalled and said.
TEST_F(CaptureFile, AClosedPipeEndsTheCapture) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(p[1]);
    std::string why;
    auto w = CaptureWriter::open(path.c_str(), why);
    ASSERT_TRUE(w) << why;
    close(p[0]);
    const zt::Bytes dog = zt::frame(DTU_CMD_DOG, {});
    w->add(kToDtu, {Kind::frame}, dog, at(0));
    ASSERT_TRUE(readable_within(w->failed_fd(), 10000));
    EXPECT_EQ(w->failure(), "Broken pipe");
    EXPECT_FALSE(w->finish(why));
    EXPECT_EQ(why, "Broken pipe");
    close(p[1]);
}

// A reader that stops reading: the caller is never held up, and once a
// record has waited the stall time the writer gives the capture up by
// itself, promptly, and says so on its descriptor.
TEST_F(CaptureFile, AReaderThatStopsReadingIsGivenUp) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(p[1]);
    std::string why;
    const auto stall = std::chrono::milliseconds(300);
    auto w = CaptureWriter::open(path.c_str(), why, stall);
    ASSERT_TRUE(w) << why;
    const zt::Bytes data = zt::frame(DTU_CMD_DATA, zt::Bytes(20000, 0x61));
    const auto t0 = CaptureWriter::Clock::now();
    for (int i = 0; i < 20; ++i) w->add(kToDtu, {Kind::frame}, data, at(i));  // 400 KB: more than a pipe holds
    ASSERT_TRUE(readable_within(w->failed_fd(), 10000)) << "never given up";
    EXPECT_GE(CaptureWriter::Clock::now() - t0, stall) << "given up before its time";
    EXPECT_EQ(w->failure(), "not taken for 0.3 s");
    const auto t1 = CaptureWriter::Clock::now();
    EXPECT_FALSE(w->finish(why));
    EXPECT_LT(CaptureWriter::Clock::now() - t1, std::chrono::seconds(2)) << "the writer thread was not let go";
    close(p[0]);
    close(p[1]);
}

// A reader that takes a little at a time, never waiting the stall time
// between two reads, is slow, not gone: it gets every record, however long
// that takes.  One that falls further behind than the queue holds ends the
// capture, said, and the caller is never held up.
TEST_F(CaptureFile, ASlowReaderIsWaitedForAndTheQueueIsBounded) {
    for (const bool bounded : {false, true}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const std::string path = "/proc/self/fd/" + std::to_string(p[1]);
        std::string why;
        const auto stall = std::chrono::milliseconds(300);
        auto w = CaptureWriter::open(path.c_str(), why, stall, bounded ? 200000 : CaptureWriter::kMostQueued);
        ASSERT_TRUE(w) << why;
        const zt::Bytes data = zt::frame(DTU_CMD_DATA, zt::Bytes(20000, 0x61));
        const auto t0 = CaptureWriter::Clock::now();
        for (int i = 0; i < 20; ++i) w->add(kToDtu, {Kind::frame}, data, at(i));  // 400 KB
        EXPECT_LT(CaptureWriter::Clock::now() - t0, std::chrono::milliseconds(200)) << "the caller was held up";
        if (bounded) {
            ASSERT_TRUE(readable_within(w->failed_fd(), 0)) << "the bound was not kept";
            EXPECT_EQ(w->failure().rfind("fallen behind the line: ", 0), 0u) << w->failure();
        }
        // 64 KB every 100 ms: 400 KB take about 0.6 s, twice the stall time.
        std::thread reader([fd = p[0]] {
            std::vector<char> buf(65536);
            for (;;) {
                ssize_t n = 0;
                for (size_t got = 0; got < buf.size(); got += static_cast<size_t>(n)) {
                    if ((n = read(fd, buf.data() + got, buf.size() - got)) <= 0) return;
                }
                usleep(100000);
            }
        });
        const bool whole = w->finish(why);
        close(p[1]);
        reader.join();
        close(p[0]);
        EXPECT_EQ(whole, !bounded) << why;
    }
}

}  // namespace
