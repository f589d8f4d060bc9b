// SPDX-License-Identifier: MIT
// Port set-up and start-up against a DTU played on a pseudo-terminal.  The
// handshake's pauses run on a virtual clock: this binary defines poll().  It
// defines write() as well, to time the frames the library writes on a
// watched descriptor.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <ctime>

#include "dtu_line.hpp"
#include "link/link.hpp"
#include "port/port.hpp"
#include "port/startup.hpp"
#include "zeldtu.h"

using namespace zt;

namespace {

// When each frame written on the watched descriptor began: its first piece's
// write, timed as the library makes it.
std::atomic<int> watched_fd{-1};
std::vector<Clock::time_point> frame_writes;
// The sending thread held up after the first piece of a frame of this
// command on the watched descriptor, holds times, where a busy machine
// holds it.
struct Hold {
    uint8_t cmd = 0;
    int holds = 0;
    std::chrono::milliseconds for_{0};
};
Hold hold;

// Whether the line is gone: a look that asks for no event.
int hung_up(pollfd* fds, nfds_t n) {
    const int r = real_poll(fds, n, 0);
    return r > 0 ? r : 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    const bool frame_begins = fd == watched_fd.load() && n >= 4 && memcmp(buf, "\x55\xFF\xAA", 3) == 0;
    if (frame_begins) frame_writes.push_back(Clock::now());
    const ssize_t r = syscall(SYS_write, fd, buf, n);
    if (frame_begins && static_cast<const uint8_t*>(buf)[3] == hold.cmd && hold.holds > 0) {
        --hold.holds;
        std::this_thread::sleep_for(hold.for_);
    }
    return r;
}

// The start-up's pauses wait on the port for nothing but a hang-up, for a
// second or more.  On the virtual clock they return at once, after the DTU
// has dealt with what was written before them, unless the line is gone by
// then (at once, the clock where it was).  Every other wait is real.
// Fortified headers declare poll's array write-only; it is read here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
extern "C" int poll(pollfd* fds, nfds_t n, int timeout_ms) {
    if (!vclock.on || n != 1 || fds[0].events != 0 || timeout_ms < 500) return real_poll(fds, n, timeout_ms);
    if (const int r = hung_up(fds, n)) return r;
    const auto s = static_cast<unsigned>((timeout_ms + 500) / 1000);
    if (vclock.before_advance) vclock.before_advance(s);
    if (const int r = hung_up(fds, n)) return r;
    vclock.advance(s);
    if (vclock.after_advance) vclock.after_advance();
    if (vclock.now() > vclock.give_up_at) longjmp(*vclock.escape, 1);
    fds[0].revents = 0;
    return 0;
}
#pragma GCC diagnostic pop

namespace {

const dtu_line_format k8N1 = {0, 8, 1, 0};

// Every start-up here needs a pseudo-terminal for the port.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pty_available()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    }
};
using StartupRealTime = Startup;

// Runs zeldtu_create, giving up once the virtual clock passes limit_s.
// Returns the descriptor, or -1 for a start-up that did not complete.
int create_within(double limit_s, const char* path, const char* init = nullptr, int baud = 115200,
                  dtu_line_format fmt = k8N1, uint8_t flag = 0, uint16_t w1 = 50, uint16_t w2 = 200) {
    static jmp_buf escape;
    static int next_fd;
    next_fd = dup(0);  // the number open() will give the port
    close(next_fd);
    vclock.escape = &escape;
    vclock.give_up_at = vclock.now() + limit_s;
    if (setjmp(escape) != 0) {
        close(next_fd);
        return -1;
    }
    return zeldtu_create(baud, fmt, flag, w1, w2, path, init);
}

std::string config_hex(DtuLine& line) {
    for (const auto& f : line.frames()) {
        if (f.cmd == DTU_CMD_CONFIG) return to_hex(concat({hex("55 FF AA 03 01 09 00 09"), f.payload}));
    }
    return "";
}

TEST_F(Startup, PromptDtuCompletesOnTheSecondTry) {
    DtuLine line;
    const int fd = create_within(100, line.path());
    ASSERT_GE(fd, 1);
    line.sync_with(fd);
    EXPECT_EQ(line.trace(), "RDPDPC" "D");
    EXPECT_EQ(vclock.now(), 4.0);
    EXPECT_EQ(config_hex(line), "55 FF AA 03 01 09 00 09 01 C2 00 03 00 32 00 C8 01");
    EXPECT_EQ(to_hex(Bytes(param.cfg_frame, param.cfg_frame + 20)),
              "55 FF AA 03 01 09 00 09 01 C2 00 03 00 32 00 C8 01 00 00 00");
    EXPECT_EQ(param.ack[0], 0x01);
    EXPECT_EQ(zeldtu_destroy(fd), 0);
}

TEST_F(Startup, InitStringFollowsTheConfiguration) {
    const std::pair<const char*, std::string> cases[] = {{nullptr, "RDPDPC"}, {"", "RDPDPC"}, {"ID01", "RDPDPCd"}};
    for (const auto& [init, expect] : cases) {
        DtuLine line;
        const int fd = create_within(100, line.path(), init);
        ASSERT_GE(fd, 1);
        line.sync_with(fd);
        EXPECT_EQ(line.trace(), expect + "D") << (init ? init : "(null)");
        const auto frames = line.frames();
        if (init && *init) {
            EXPECT_EQ(frames[6].payload, text(init));
        }
        zeldtu_destroy(fd);
    }
}

TEST_F(Startup, LongInitStringGoesOutInFramesOfTheLargestSize) {
    std::string init(30000, 'x');
    for (size_t i = 0; i < init.size(); ++i) init[i] = static_cast<char>('a' + i % 26);
    DtuLine line;
    const int fd = create_within(100, line.path(), init.c_str());
    ASSERT_GE(fd, 1);
    line.sync_with(fd);
    const auto frames = line.frames();
    ASSERT_EQ(line.trace(), "RDPDPCddD");
    EXPECT_EQ(frames[6].payload.size(), 20472u);
    EXPECT_EQ(concat({frames[6].payload, frames[7].payload}), text(init));
    zeldtu_destroy(fd);
}

TEST_F(Startup, ConfigurationFrames) {
    struct Case {
        int baud;
        dtu_line_format fmt;
        uint8_t flag;
        uint16_t w1, w2;
        const char* frame;
    };
    const Case cases[] = {
        {9600, {0, 8, 1, 0}, 0, 0, 0, "55 FF AA 03 01 09 00 09 00 25 80 03 00 00 00 00 01"},
        {9600, {0, 8, 1, 0xFF}, 0, 0, 0, "55 FF AA 03 01 09 00 09 00 25 80 03 00 00 00 00 01"},
        {115200, {2, 7, 2, 0}, 1, 0x1234, 0xFFFF, "55 FF AA 03 01 09 00 09 01 C2 00 5E 12 34 FF FF 01"},
        {460800, {1, 5, 1, 0}, 2, 1, 2, "55 FF AA 03 01 09 00 09 07 08 00 08 00 01 00 02 01"},
    };
    for (const auto& c : cases) {
        DtuLine line;
        const int fd = create_within(100, line.path(), nullptr, c.baud, c.fmt, c.flag, c.w1, c.w2);
        ASSERT_GE(fd, 1);
        line.sync_with(fd);
        EXPECT_EQ(config_hex(line), c.frame) << c.baud;
        EXPECT_EQ(param.line_extra, c.fmt.extra);
        zeldtu_destroy(fd);
    }
}

TEST_F(Startup, OnlyTheRightAnswerCompletes) {
    for (uint8_t answer : {uint8_t{0x01}, uint8_t{0x81}, uint8_t{0x51}, uint8_t{0x02}, uint8_t{0x11}, uint8_t{0x00}, uint8_t{0xD1}}) {
        zeldtu::tools::Options o;
        o.answer = answer;
        DtuLine line(o);
        const int fd = create_within(40, line.path());
        const bool good = answer == 0x01 || answer == 0x81 || answer == 0x51;
        EXPECT_EQ(fd >= 1, good) << "answer " << int(answer);
        if (fd >= 1) zeldtu_destroy(fd);
    }
}

// Frames that arrive during the handshake are the handshake's: each try takes
// one whole frame and looks only at its first payload byte.  A data frame
// whose later bytes look like answers neither completes the start-up nor
// reaches the application afterwards.
TEST_F(Startup, EachTryTakesOneWholeFrame) {
    zeldtu::tools::Options o;
    o.silent_s = 6;  // probes from the sixth second on are answered
    DtuLine line(o);
    bool sent = false;
    line.before_each([&](const Frame& f) {
        if (f.cmd == DTU_CMD_RESTART && !sent) {
            sent = true;
            line.dtu().send_frame(DTU_CMD_DATA, hex("7A 01 81 51 01 01"));
        }
    });
    const int fd = create_within(100, line.path());
    ASSERT_GE(fd, 1);
    EXPECT_EQ(vclock.now(), 8.0) << "completed by the answer to the probe at 6 s, read at 7 s";
    uint8_t buf[16];
    EXPECT_EQ(serial_read(fd, buf, sizeof buf), 0) << "nothing of the frame is left for the application";
    zeldtu_destroy(fd);
}

// The frames of n tries, as DtuLine::trace() spells them.
std::string tries(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "DP";
    return s;
}

// What the DTU sends during the handshake, around and after its answer, is
// the handshake's: the start-up ends with the receiver idle and nothing
// waiting, so that the application's first data is the first frame the DTU
// sends once configured.  Each case is a DTU that answers through on_pause
// (its own answering is off), at the virtual time the pause begins.
TEST_F(Startup, FramesOfTheHandshakeNeverReachTheApplication) {
    const Bytes answer = hex("55 FF AA 05 01 01 00 01 01");
    struct Case {
        const char* name;
        std::function<void(DtuLine&, int pause_ms)> on_pause;  // at vclock.now_ms
        double took;
        std::string trace;
    };
    const Case cases[] = {
        {"the answer waiting before the first probe",
         [&](DtuLine& line, int pause_ms) {
             if (pause_ms == 2000) line.put(answer);
         },
         3.0, "R" + tries(1) + "C"},
        {"each probe answered, a data frame in the same burst",
         [&](DtuLine& line, int pause_ms) {
             if (pause_ms == 1000) line.put(concat({answer, frame(DTU_CMD_DATA, text("xy"))}));
         },
         4.0, "R" + tries(2) + "C"},
        {"a frame begun in the restart pause, its rest after the first probe",
         [&](DtuLine& line, int pause_ms) {
             if (pause_ms == 2000) line.put(hex("55 FF AA 01 01 05 00 05 01"));
             if (pause_ms == 1000) line.put(concat({text("abcd"), answer}));
         },
         3.0, "R" + tries(1) + "C"},
        {"each probe answered, and a data frame every 300 ms",
         [&](DtuLine& line, int pause_ms) {
             const int from = vclock.now_ms;
             if (pause_ms == 1000) line.put(answer);
             for (int t = (from + 299) / 300 * 300; t < from + pause_ms; t += 300) {
                 line.put(frame(DTU_CMD_DATA, text("t=" + std::to_string(t))));
             }
         },
         10.0, "R" + tries(8) + "C"},
    };
    for (const auto& c : cases) {
        DtuLine line;
        line.set_silent(true);
        line.on_pause = [&](unsigned s) { c.on_pause(line, static_cast<int>(s) * 1000); };
        const int fd = create_within(100, line.path());
        ASSERT_GE(fd, 1) << c.name;
        line.on_pause = nullptr;
        EXPECT_EQ(vclock.now(), c.took) << c.name;
        EXPECT_EQ(std::vector<int>({proto_state, head_num, len_num, data_len, mode, readError}),
                  std::vector<int>(6, 0))
            << c.name << ": the receiver starts idle";
        line.sync_with(fd);
        EXPECT_EQ(line.trace(), c.trace + "D") << c.name;
        line.dtu().send_frame(DTU_CMD_DATA, text("first"));
        uint8_t buf[64];
        int n = 0;
        for (pollfd p{fd, POLLIN, 0}; n == 0 && poll(&p, 1, 5000) == 1;) n = serial_read(fd, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, buf + std::max(n, 0)), "first") << c.name << ": the application's first data";
        zeldtu_destroy(fd);
    }
}

TEST_F(Startup, SilentDtuSeesARestartEveryCycle) {
    zeldtu::tools::Options o;
    o.silent_s = 20;
    DtuLine line(o);
    const int fd = create_within(100, line.path());
    ASSERT_GE(fd, 1);
    line.sync_with(fd);
    std::string cycle = "R";
    for (int i = 0; i < 12; ++i) cycle += "DP";
    std::string last = "R";
    for (int i = 0; i < 7; ++i) last += "DP";
    EXPECT_EQ(line.trace(), cycle + last + "C" + "D");
    std::vector<double> restarts;
    for (const auto& f : line.frames()) {
        if (f.cmd == DTU_CMD_RESTART) restarts.push_back(f.at);
    }
    EXPECT_EQ(restarts, (std::vector<double>{0, 13}));
    EXPECT_EQ(vclock.now(), 22.0);
    zeldtu_destroy(fd);
}

TEST_F(Startup, ASecondStartUpNeedsAFreshAnswer) {
    DtuLine line;
    const int fd = create_within(100, line.path());
    ASSERT_GE(fd, 1);
    line.sync_with(fd);  // the next start-up's flush must not discard the configuration unread
    zeldtu_destroy(fd);
    line.set_silent(true);
    EXPECT_EQ(create_within(60, line.path()), -1) << "an old answer must not complete a new start-up";
    EXPECT_EQ(param.ack[0], 0);
}

// The counters count from each start-up on: its own frames (restart,
// keep-alive and probe twice, configuration) and nothing of the one before.
TEST_F(Startup, CountersStartAgainAtEachStartUp) {
    const uint64_t startup_bytes = 5 * 8 + 17;
    struct zeldtu_counters c {};
    for (int round = 0; round < 2; ++round) {
        DtuLine line;
        const int fd = create_within(100, line.path());
        ASSERT_GE(fd, 1);
        line.sync_with(fd);
        ASSERT_EQ(zeldtu_counters(&c, sizeof c), 0);
        EXPECT_EQ(c.frames_sent, 7u) << "the start-up's six frames and the marker";
        EXPECT_EQ(c.bytes_sent, startup_bytes + 8);
        EXPECT_EQ(c.data_frames_received + c.frames_short + c.bytes_skipped + c.hangups, 0u);
        line.dtu().send_frame(DTU_CMD_DATA, text("hi"));
        unsigned char buf[8];
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(real_poll(&p, 1, 5000), 1);
        EXPECT_EQ(zeldtu_rceive_data(fd, buf, sizeof buf), 2);
        line.hang_up();
        EXPECT_EQ(zeldtu_rceive_data(fd, buf, sizeof buf), 0);
        ASSERT_EQ(zeldtu_counters(&c, sizeof c), 0);
        EXPECT_EQ(c.data_frames_received, 1u);
        EXPECT_EQ(c.hangups, 1u);
        zeldtu_destroy(fd);
    }
}

// The descriptors this process has open.
int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// The line goes away at each phase of the start-up in turn: zeldtu_create
// returns -1 at once (the virtual clock goes no further than the hang-up, and
// well within a second on the real one), with the port closed and nothing
// left open.  Each case hangs up from one of the line's hooks, by virtual
// time, or once the DTU has seen the configuration.
TEST_F(Startup, AGoneLineEndsEveryPhase) {
    struct Case {
        const char* phase;
        bool dtu_answers;
        bool long_init;
        int pause_s, pause_n;  // hang up as the nth pause of pause_s begins...
        int ended_n;           // ...or as the nth pause of any length ends
        bool after_config;     // ...or once the configuration is in
        double at;             // virtual seconds at which -1 comes
        std::string trace;     // what the DTU saw
    };
    const Case cases[] = {
        {"the restart pause", false, false, 2, 1, 0, false, 0, "R"},
        {"a pause between tries", false, false, 1, 2, 0, false, 3, "RDPDP"},
        {"a try", false, false, 0, 0, 2, false, 3, "RDP"},
        {"the configuration", true, false, 0, 0, 3, false, 4, "RDPDP"},
        {"the init text", true, true, 0, 0, 0, true, 4, "RDPDPC"},
    };
    const std::string long_init(30000, 'x');
    for (const auto& c : cases) {
        const int before = open_descriptors();
        {  // the line and the library's end of it
            zeldtu::tools::Options o;
            o.silent_s = c.dtu_answers ? 0 : 1000;
            DtuLine line(o);
            std::map<int, int> pauses;
            int ended = 0;
            Clock::time_point hung_up_at{};
            auto hang_up = [&] {
                hung_up_at = Clock::now();
                line.hang_up();
            };
            line.on_pause = [&](unsigned s) {
                if (static_cast<int>(s) == c.pause_s && ++pauses[c.pause_s] == c.pause_n) hang_up();
            };
            line.on_pause_end = [&] {
                if (++ended == c.ended_n) hang_up();
            };
            std::thread watcher;
            if (c.after_config) {
                watcher = std::thread([&] {
                    line.wait_for([](const std::vector<Frame>& fs) {
                        return !fs.empty() && fs.back().cmd == DTU_CMD_CONFIG;
                    });
                    hang_up();
                });
            }
            const int fd = create_within(100, line.path(), c.long_init ? long_init.c_str() : nullptr);
            const auto returned = Clock::now();
            if (watcher.joinable()) watcher.join();
            EXPECT_EQ(fd, -1) << c.phase;
            EXPECT_EQ(vclock.now(), c.at) << c.phase;
            EXPECT_LT(returned - hung_up_at, std::chrono::seconds(1)) << c.phase;
            EXPECT_EQ(line.trace().substr(0, c.trace.size()), c.trace) << c.phase;
        }
        EXPECT_EQ(open_descriptors(), before) << c.phase << ": a descriptor left open";
    }
}

// The sending thread held up for 150 ms after the first piece of the
// configuration frame or of a frame of the init text: the DTU gives up the
// half it got, and the start-up sends the frame again once the line has been
// quiet for as long, so the DTU gets it whole; held up at every try, the
// start-up gives up with -1 rather than count as sent a frame the DTU
// dropped.
TEST_F(Startup, AFrameSplitByAStallIsSentAgain) {
    const std::string init(100, 'i');
    struct Case {
        const char* what;
        uint8_t cmd;
        int holds;
        bool completes;
    };
    const Case cases[] = {
        {"the configuration held once", DTU_CMD_CONFIG, 1, true},
        {"the init text held once", DTU_CMD_DATA, 1, true},
        {"the configuration held at every try", DTU_CMD_CONFIG, 100, false},
        {"the init text held at every try", DTU_CMD_DATA, 100, false},
    };
    for (const auto& c : cases) {
        DtuLine line;
        const int next_fd = dup(0);  // the number open() will give the port
        close(next_fd);
        watched_fd = next_fd;
        hold = {c.cmd, c.holds, std::chrono::milliseconds(150)};
        const int fd = create_within(100, line.path(), init.c_str());
        const int held = 100 - hold.holds;
        hold = {};
        watched_fd = -1;
        if (!c.completes) {
            EXPECT_EQ(fd, -1) << c.what;
            EXPECT_EQ(held, zeldtu::startup::kFrameTries) << c.what << ": the frame sent as often";
            if (c.cmd == DTU_CMD_CONFIG) {
                EXPECT_EQ(config_hex(line), "") << c.what << ": no configuration taken";
            }
            continue;
        }
        ASSERT_GE(fd, 1) << c.what;
        line.sync_with(fd);
        const auto faults = line.faults();
        EXPECT_EQ(line.trace(), "RDPDPCdD") << c.what << ": each frame whole, once";
        EXPECT_EQ(config_hex(line), "55 FF AA 03 01 09 00 09 01 C2 00 03 00 32 00 C8 01") << c.what;
        EXPECT_EQ(line.frames()[6].payload, text(init)) << c.what;
        ASSERT_EQ(faults.size(), 1u) << c.what;
        EXPECT_NE(faults[0].find("half frame of 16 bytes given up"), std::string::npos) << c.what << ": " << faults[0];
        zeldtu_destroy(fd);
    }
}

// Once started, every call on a line that went away ends at once with what
// it returns for a frame that did not go out whole, or 0 for the receiver.
TEST_F(Startup, EveryCallEndsOnAGoneLine) {
    DtuLine line;
    const int fd = create_within(100, line.path());
    ASSERT_GE(fd, 1);
    line.sync_with(fd);
    line.hang_up();
    const std::string data(1000, 'd');
    uint8_t buf[64];
    const auto start = Clock::now();
    EXPECT_EQ(zeldtu_send_data(fd, data.data(), 1000), 0);
    EXPECT_LT(zeldtu_send_withid(fd, data.data(), 100, 1), 109);
    EXPECT_LT(zeldtu_dog(fd), 8);
    EXPECT_EQ(zeldtu_rceive_data(fd, buf, sizeof buf), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0) << "how the caller tells a gone line";
    zeldtu_destroy(fd);
}

TEST_F(Startup, PortSettings) {
    DtuLine line;
    // Flags outside the library's list keep the device's values.
    termios before{};
    tcgetattr(line.slave(), &before);
    before.c_iflag |= IGNBRK | IXANY | IXON | ICRNL;
    before.c_lflag |= ECHONL | IEXTEN;
    tcsetattr(line.slave(), TCSANOW, &before);
    const int fd = create_within(100, line.path());
    ASSERT_GE(fd, 1);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B230400));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B230400));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR | OCRNL), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | BRKINT), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_NE(t.c_iflag & IGNBRK, 0u);
    EXPECT_NE(t.c_iflag & IXANY, 0u);
    EXPECT_NE(t.c_lflag & ECHONL, 0u);
    EXPECT_NE(t.c_lflag & IEXTEN, 0u);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    char c;
    while (read(fd, &c, 1) == 1) {
    }  // the answer to the second probe
    EXPECT_EQ(read(fd, &c, 1), -1) << "a read with nothing waiting returns at once";
    EXPECT_EQ(errno, EAGAIN);
    zeldtu_destroy(fd);
}

TEST_F(Startup, PathsThatFailPrintNothing) {
    for (const char* path : {static_cast<const char*>(nullptr), "", "/nonexistent/ttyZ0"}) {
        param = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(zeldtu_create(9600, {1, 7, 2, 9}, 1, 3, 4, path, "hi"), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(param.cfg_flag, 1);
        EXPECT_STREQ(param.init_string, "hi");
        EXPECT_EQ(param.baud, 9600);
        EXPECT_EQ(param.parity, 1);
        EXPECT_EQ(param.data_bits, 7);
        EXPECT_EQ(param.stop_bits, 2);
        EXPECT_EQ(param.line_extra, 9);
        EXPECT_EQ(param.line_flag, 1);
        EXPECT_EQ(param.word1, 3);
        EXPECT_EQ(param.word2, 4);
    }
}

TEST(Port, ADeviceThatRefusesTerminalSettingsStillOpens) {
    testing::internal::CaptureStderr();
    const int fd = zeldtu::open_port("/dev/null");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(fd, 1);
    EXPECT_EQ(err, std::string("tcsetattr fd1: ") + strerror(ENOTTY) + "\nSetupSerial 1: " + strerror(ENOTTY) + "\n");
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(zeldtu_destroy(fd), 0);
    EXPECT_EQ(zeldtu_destroy(fd), 0) << "already closed";
}

TEST(Port, DescriptorZeroIsRefusedAndClosed) {
    const int saved = dup(0);
    close(0);
    EXPECT_EQ(zeldtu::open_port("/dev/null"), -1);
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 left open";
    dup2(saved, 0);
    close(saved);
}

// One start-up on the real clock, with a timer signal every 300 ms: the
// pauses between the frames the library writes are never shortened (timed
// at its writes: the DTU's reading may come late on a busy machine).  The
// DTU answers each probe at once, so the answer is read by the try after the
// probe, or by the probe's own try when the library was held up between its
// writes and its read: one try or two, both sound.
void on_tick(int) {}

TEST_F(StartupRealTime, PausesBetweenFrames) {
    DtuLine line({}, false);
    struct sigaction sa {};
    sa.sa_handler = on_tick;  // no SA_RESTART: every tick interrupts a sleep
    sigaction(SIGALRM, &sa, nullptr);
    const itimerval every{{0, 300000}, {0, 300000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    const int next_fd = dup(0);  // the number open() will give the port
    close(next_fd);
    frame_writes.clear();
    watched_fd = next_fd;
    const auto start = Clock::now();
    const int fd = zeldtu_create(115200, k8N1, 0, 50, 200, line.path(), "ID01");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    watched_fd = -1;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    ASSERT_GE(fd, 1);
    line.sync_with(fd);
    const std::string trace = line.trace();
    ASSERT_TRUE(trace == "RDPCdD" || trace == "RDPDPCdD") << trace;
    const size_t tries = (trace.size() - 4) / 2;
    const auto f = line.frames();
    const auto& w = frame_writes;
    ASSERT_EQ(w.size(), f.size() - 1) << "each frame but the marker, written on the port";
    const auto s = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_GE(s(w[1] - w[0]), 2.0);  // restart, then the first try
    for (size_t t = 1; t <= tries; ++t) {
        // Each probe is followed by a second's pause before the next try or
        // the configuration.
        EXPECT_GE(s(w[2 * t + 1] - w[2 * t]), 1.0) << "after try " << t;
    }
    const Frame& init = f[2 * tries + 2];
    EXPECT_EQ(to_hex(concat({hex("55 FF AA 01 01 04 00 04"), init.payload})), "55 FF AA 01 01 04 00 04 49 44 30 31");
    EXPECT_GE(took, 2.0 + static_cast<double>(tries));
    zeldtu_destroy(fd);
}

// The same on the real clock: a silent DTU whose line goes away in the
// restart pause, or in a pause between tries; the start-up ends within a
// second of the hang-up, its pauses cut short by it.
TEST_F(StartupRealTime, AGoneLineEndsTheWaitAtOnce) {
    for (const double hang_up_s : {0.5, 2.5}) {
        zeldtu::tools::Options o;
        o.silent_s = 1000;
        DtuLine line(o, false);
        const auto start = Clock::now();
        std::thread away([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(hang_up_s));
            line.hang_up();
        });
        EXPECT_EQ(zeldtu_create(115200, k8N1, 0, 0, 0, line.path(), nullptr), -1);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        away.join();
        EXPECT_GE(took, hang_up_s);
        EXPECT_LT(took, hang_up_s + 1.0) << "hang-up at " << hang_up_s << " s";
    }
}

}  // namespace
