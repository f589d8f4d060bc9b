// SPDX-License-Identifier: MIT
// The link's counters against a simulated DTU's faults: each fault moves
// the counters it must, by as much as it must, and leaves the others at 0.
// This binary defines write() itself, so that the sending thread can be held
// up on its way back from a chosen write, as a busy machine holds it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>

#include <cstring>
#include <map>
#include <thread>

#include "common/link_counters.hpp"
#include "dtu_faults.hpp"
#include "fixtures.hpp"
#include "link/counters.hpp"
#include "port/port.hpp"
#include "sim/outgoing.hpp"
#include "sim/peer.hpp"
#include "zeldtu.h"

using namespace zt;
using zeldtu::tools::kLinkCounters;
using zeldtu::tools::LinkCounters;
using std::chrono::milliseconds;

namespace {

struct HoldUp {
    std::atomic<int> fd{-1};
    int after_write = -1;  // the write (from 0) on fd after which the thread is held up
    milliseconds hold{0};
    int writes = 0;
};
HoldUp hold_up;

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    const ssize_t r = syscall(SYS_write, fd, buf, n);
    if (fd == hold_up.fd.load() && hold_up.writes++ == hold_up.after_write) std::this_thread::sleep_for(hold_up.hold);
    return r;
}

namespace {

LinkCounters read_counters() {
    LinkCounters c{};
    EXPECT_EQ(zeldtu_counters(&c, sizeof c), 0);
    return c;
}

// A simulated DTU on a pseudo-terminal, the library's end opened as the
// library opens its port and counted from then on, as a start-up counts.
struct Line {
    Line() {
        char name[128];
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        dtu = std::make_unique<zeldtu::tools::Peer>(master, zeldtu::tools::Options{});
        dtu->set_events(faults);
        dtu->start();
        fd = zeldtu::open_port(name);
        EXPECT_GE(fd, 1);
        zeldtu::start_counting(fd);
    }
    ~Line() {
        hold_up.fd = -1;
        zeldtu_destroy(fd);
        dtu.reset();
        if (master >= 0) close(master);
        close(slave);
    }
    void hang_up() {
        dtu->stop();
        close(master);
        master = -1;
    }
    // Receives until the DTU has sent all it queued and the line has been
    // quiet for three times the receiver's quiet time.
    void receive_all() {
        const auto until = Clock::now() + std::chrono::seconds(20);
        unsigned char buf[300];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, 3 * DTU_QUIET_MS);
            while (zeldtu_rceive_data(fd, buf, sizeof buf) > 0) {
            }
            if (r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return;
            if (r == 0 && dtu->queued() == 0) return;
            ASSERT_LT(Clock::now(), until) << "the DTU's frames never all came";
        }
    }
    int master = -1, slave = -1, fd = -1;
    DtuFaults faults;  // before dtu, which tells it from its thread
    std::unique_ptr<zeldtu::tools::Peer> dtu;
};

// The noise bytes a DTU's line puts before n frames of the payload: its
// noise is drawn from a generator of fixed seed, which a second line with
// the same frames draws alike.
uint64_t noise_before(int n, const Bytes& payload) {
    zeldtu::tools::Outgoing twin(false, true);
    for (int i = 0; i < n; ++i) twin.add_frame(DTU_CMD_DATA, payload);
    return twin.queued() - static_cast<uint64_t>(n) * (payload.size() + 8);
}

struct Range {
    uint64_t least, most;
};
Range exactly(uint64_t n) { return {n, n}; }

struct Case {
    const char* fault;
    std::function<void(Line&)> run;
    std::map<std::string, Range> moved;  // every other counter stays at 0
    // For counts known only in relation to each other.
    std::function<void(const LinkCounters&)> also = nullptr;
};

TEST(Counters, EachFaultMovesItsCounters) {
    if (!pty_available()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    const Bytes abc = text("abc");
    const Bytes data = text(std::string(500, 'x'));
    const Case cases[] = {
        {"clean data",
         [&](Line& l) {
             l.dtu->send_frame(DTU_CMD_DATA, abc);
             l.dtu->send_frame(DTU_CMD_DATA, abc);
             l.receive_all();
         },
         {{"data_frames_received", exactly(2)}, {"payload_bytes_received", exactly(6)}}},
        {"noise before every frame",
         [&](Line& l) {
             l.dtu->set_noise(true);
             for (int i = 0; i < 3; ++i) l.dtu->send_frame(DTU_CMD_DATA, abc);
             l.receive_all();
         },
         {{"data_frames_received", exactly(3)},
          {"payload_bytes_received", exactly(9)},
          {"bytes_skipped", exactly(noise_before(3, abc))}}},
        {"frames in pieces",
         [&](Line& l) {
             l.dtu->set_split(true);
             l.dtu->send_frame(DTU_CMD_DATA, abc);
             l.dtu->send_frame(DTU_CMD_DATA, abc);
             l.receive_all();
         },
         {{"data_frames_received", exactly(2)}, {"payload_bytes_received", exactly(6)}}},
        {"empty data frames",
         [&](Line& l) {
             for (int i = 0; i < 11; ++i) l.dtu->send_frame(DTU_CMD_DATA, {});
             l.receive_all();
         },
         // From the tenth on, each one is answered with a restart frame.
         {{"empty_data_frames", exactly(11)}, {"restarts_sent", exactly(2)}, {"frames_sent", exactly(2)},
          {"bytes_sent", exactly(16)}}},
        {"a header with a bad check byte",
         [&](Line& l) {
             l.dtu->send_bytes(hex("55 FF AA 01 01 00 00 07"));
             l.dtu->send_frame(DTU_CMD_DATA, abc);
             l.receive_all();
         },
         {{"headers_bad_check", exactly(1)}, {"bytes_skipped", exactly(8)}, {"data_frames_received", exactly(1)},
          {"payload_bytes_received", exactly(3)}}},
        {"a header with a rejected command",
         [&](Line& l) {
             l.dtu->send_bytes(hex("55 FF AA 09 01 00 00 00"));
             l.dtu->send_frame(DTU_CMD_DATA, abc);
             l.receive_all();
         },
         {{"headers_bad_command", exactly(1)}, {"bytes_skipped", exactly(8)}, {"data_frames_received", exactly(1)},
          {"payload_bytes_received", exactly(3)}}},
        {"a header cut short",
         [&](Line& l) {
             l.dtu->send_bytes(hex("55 FF AA 01 01"));
             l.receive_all();
         },
         {{"bytes_skipped", exactly(5)}}},
        {"a hang-up, then a send",
         [&](Line& l) {
             l.hang_up();
             l.receive_all();
             unsigned char b[8];
             EXPECT_EQ(zeldtu_rceive_data(l.fd, b, sizeof b), 0);
             EXPECT_EQ(zeldtu_send_data(l.fd, abc.data(), 3), 0);
         },
         {{"hangups", exactly(1)}, {"frames_short", exactly(1)}}},
        {"a line its flow control holds past the limit",
         [&](Line& l) {
             l.dtu->stop();  // nobody reads: the terminal's buffer fills, then takes nothing
             const Bytes lots(64 * 1024, 0x5A);
             EXPECT_LT(zeldtu_send_data(l.fd, lots.data(), static_cast<int>(lots.size())), 64 * 1024);
         },
         {{"frames_sent", {1, 255}}, {"bytes_sent", {258, 255 * 258}}, {"frames_short", exactly(1)}},
         [](const LinkCounters& c) { EXPECT_EQ(c.bytes_sent, c.frames_sent * 258) << "whole frames only"; }},
        {"a stall of the sender in its second frame",
         [&](Line& l) {
             hold_up.writes = 0;
             hold_up.after_write = 17 + 3;
             hold_up.hold = milliseconds(300);
             hold_up.fd = l.fd;
             EXPECT_EQ(zeldtu_send_data(l.fd, data.data(), 500), 250);
             hold_up.fd = -1;
         },
         {{"frames_sent", exactly(1)},
          {"bytes_sent", exactly(258)},
          {"frames_short", exactly(1)},
          {"frames_split", exactly(1)},
          {"longest_stall_ms", {300, 60000}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Line line;
        c.run(line);
        const LinkCounters got = read_counters();
        for (const auto& [name, field] : kLinkCounters) {
            const auto m = c.moved.find(name);
            const Range want = m == c.moved.end() ? exactly(0) : m->second;
            EXPECT_GE(got.*field, want.least) << name;
            EXPECT_LE(got.*field, want.most) << name;
        }
        if (c.also) c.also(got);
        EXPECT_EQ(got.serial_counts, 0u) << "a pseudo-terminal keeps no serial error counts";
        for (const auto& f : line.faults.lines()) printf("the DTU: %s\n", f.c_str());
    }
}

// A record grows at its end: a caller with a larger one gets what this
// library fills and the size it filled; a smaller one, or none, is refused
// with nothing written.
TEST(Counters, SizeRules) {
    struct Larger {
        LinkCounters c;
        uint64_t later_member;
    };
    const struct {
        size_t size;
        int result;
    } cases[] = {{0, -1}, {sizeof(uint32_t), -1}, {sizeof(LinkCounters) - 1, -1}, {sizeof(LinkCounters), 0},
                 {sizeof(Larger), 0}};
    for (const auto& c : cases) {
        Larger out;
        memset(&out, 0xA5, sizeof out);
        EXPECT_EQ(zeldtu_counters(&out.c, c.size), c.result) << c.size;
        if (c.result == 0) {
            EXPECT_EQ(out.c.size, sizeof(LinkCounters)) << c.size;
            EXPECT_EQ(out.later_member, 0xA5A5A5A5A5A5A5A5u) << "nothing filled past the record";
        } else {
            EXPECT_EQ(out.c.size, 0xA5A5A5A5u) << "refused with nothing filled: " << c.size;
        }
    }
    EXPECT_EQ(zeldtu_counters(nullptr, sizeof(LinkCounters)), -1);
}

}  // namespace
