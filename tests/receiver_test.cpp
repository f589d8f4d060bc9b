// SPDX-License-Identifier: MIT
// The frame receiver.
#include <gtest/gtest.h>

#include <poll.h>

#include <climits>
#include <optional>
#include <random>

#include "fixtures.hpp"
#include "link/link.hpp"
#include "zeldtu.h"

using namespace zt;

namespace {

class Receiver : public ::testing::Test {
protected:
    void SetUp() override { zeldtu::reset_receiver(); }
    void TearDown() override { zeldtu::reset_receiver(); }

    // One call of serial_read with the given capacity; the delivered bytes.
    int read(int size, Bytes* got = nullptr) {
        Bytes buf(static_cast<size_t>(size) + 1, 0xEE);
        const int r = serial_read(feed.fd(), buf.data(), size);
        EXPECT_EQ(buf.back(), 0xEE) << "wrote past size";
        if (got != nullptr) *got = Bytes(buf.begin(), buf.begin() + std::max(r, 0));
        return r;
    }
    void expect_idle() {
        EXPECT_EQ(proto_state, PROTO_SYNC);
        EXPECT_EQ(head_num, 0);
        EXPECT_EQ(len_num, 0);
        EXPECT_EQ(data_len, 0);
    }
    Feed feed;
};

const Bytes abc = frame(DTU_CMD_DATA, text("abc"));

TEST_F(Receiver, DeliversADataFrame) {
    feed.put(abc);
    Bytes got;
    EXPECT_EQ(read(16, &got), 3);
    EXPECT_EQ(got, text("abc"));
    expect_idle();
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(readError, 0);
}

TEST_F(Receiver, FindsTheHeaderThroughNoise) {
    const std::pair<const char*, Bytes> cases[] = {
        {"leading noise", concat({hex("00 12"), abc})},
        {"doubled first sync byte", concat({hex("55"), abc})},
        {"restarted sync", concat({hex("55 FF"), abc})},
        {"rejected command 07", concat({hex("55 FF AA 07"), abc})},
        {"rejected command that starts the next header", concat({hex("55 FF AA"), abc})},
        {"wrong check byte that starts the next header", concat({hex("55 FF AA 01 01 03 00"), abc})},
        {"wrong check byte", concat({hex("55 FF AA 01 01 03 00 04 61 62 63"), abc})},
        {"header cut short after the command", concat({hex("55 FF AA 01"), abc})},
        {"header cut short after the fixed byte", concat({hex("55 FF AA 01 01"), abc})},
        {"header cut short after a length byte", concat({hex("55 FF AA 01 01 03"), abc})},
        {"header cut short before the check byte", concat({hex("55 FF AA 01 01 03 00"), abc})},
    };
    for (const auto& [name, chunk] : cases) {
        zeldtu::reset_receiver();
        feed.put(chunk);
        Bytes got;
        int r = 0;
        for (int i = 0; i < 4 && r == 0; ++i) r = read(64, &got);
        EXPECT_EQ(r, 3) << name;
        EXPECT_EQ(got, text("abc")) << name;
        EXPECT_EQ(feed.waiting(), 0u) << name;
        EXPECT_EQ(read(64), 0) << name;
    }
}

TEST_F(Receiver, OtherCommandsCopyTheirPayloadAndReturnZero) {
    feed.put(hex("55 FF AA 05 01 01 00 01 01"));
    Bytes buf(1, 0);
    EXPECT_EQ(serial_read(feed.fd(), buf.data(), 1), 0);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(mode, 5);
    expect_idle();
}

TEST_F(Receiver, RefusedArguments) {
    feed.put(abc);
    uint8_t b[4];
    EXPECT_EQ(serial_read(-1, b, 4), -1);
    EXPECT_EQ(serial_read(feed.fd(), nullptr, 4), -1);
    EXPECT_EQ(serial_read(feed.fd(), b, 0), -1);
    EXPECT_EQ(zeldtu_rceive_data(feed.fd(), b, -3), -1);
    EXPECT_EQ(feed.waiting(), abc.size()) << "nothing was read";
    EXPECT_EQ(zeldtu_rceive_data(feed.fd(), b, 4), 3);
}

// A script of feeds and calls: each step optionally puts bytes on the line,
// then makes one call with the given capacity.
struct Step {
    std::optional<Bytes> put;
    int size;
    int result;
    std::string payload;
    int state_after;
};

void run_script(Feed& feed, const char* name, const std::vector<Step>& steps) {
    zeldtu::reset_receiver();
    int n = 0;
    for (const auto& s : steps) {
        if (s.put) feed.put(*s.put);
        Bytes buf(static_cast<size_t>(s.size));
        const int r = serial_read(feed.fd(), buf.data(), s.size);
        EXPECT_EQ(r, s.result) << name << " step " << n;
        if (r > 0) {
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + r), s.payload) << name << " step " << n;
        }
        EXPECT_EQ(proto_state, s.state_after) << name << " step " << n;
        ++n;
    }
}

TEST_F(Receiver, FramesEndWhenTheirPayloadIsConsumed) {
    const Bytes hdr3 = hex("55 FF AA 01 01 03 00 03");
    const Bytes hdr5 = hex("55 FF AA 01 01 05 00 05");
    const Bytes de = frame(DTU_CMD_DATA, text("de"));
    run_script(feed, "payload longer than the buffer",
               {{abc, 2, 2, "ab", PROTO_PAYLOAD}, {{}, 2, 1, "c", PROTO_SYNC}, {text("zz"), 2, 0, "", PROTO_SYNC}});
    run_script(feed, "header at the end of the chunk",
               {{hdr3, 16, 0, "", PROTO_PAYLOAD}, {text("abc"), 16, 3, "abc", PROTO_SYNC}});
    run_script(feed, "payload over two chunks",
               {{concat({hdr3, text("a")}), 16, 1, "a", PROTO_PAYLOAD}, {text("bc"), 16, 2, "bc", PROTO_SYNC}});
    run_script(feed, "five bytes as two and three",
               {{concat({hdr5, text("ab")}), 16, 2, "ab", PROTO_PAYLOAD}, {text("cde"), 16, 3, "cde", PROTO_SYNC}});
    run_script(feed, "next frame in the same chunk",
               {{concat({abc, de}), 16, 3, "abc", PROTO_SYNC}, {{}, 16, 2, "de", PROTO_SYNC}});
    run_script(feed, "next frame right after a long payload",
               {{concat({abc, de}), 1, 1, "a", PROTO_PAYLOAD},
                {{}, 1, 1, "b", PROTO_PAYLOAD},
                {{}, 8, 1, "c", PROTO_SYNC},
                {{}, 8, 2, "de", PROTO_SYNC}});
    run_script(feed, "header split after the first length byte",
               {{hex("55 FF AA 01 01 2C"), 16, 0, "", PROTO_LEN},
                {concat({hex("01 2D"), Bytes(300, 'x')}), 400, 300, std::string(300, 'x'), PROTO_SYNC}});
    run_script(feed, "header split before the check byte",
               {{hex("55 FF AA 01 01 03 00"), 16, 0, "", PROTO_SUM}, {hex("03 61 62 63"), 16, 3, "abc", PROTO_SYNC}});
    run_script(feed, "header split in the sync bytes",
               {{hex("00 55 FF"), 16, 0, "", PROTO_SYNC}, {hex("AA 01 01 03 00 03 61 62 63"), 16, 3, "abc", PROTO_SYNC}});
}

TEST_F(Receiver, APollFasterThanTheLineKeepsTheFrame) {
    feed.put(hex("55 FF AA 01 01 03 00 03 61"));
    EXPECT_EQ(read(16), 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(read(16), 0);
    EXPECT_EQ(proto_state, PROTO_PAYLOAD);
    feed.put(text("bc"));
    Bytes got;
    EXPECT_EQ(read(16, &got), 2);
    EXPECT_EQ(got, text("bc"));
}

TEST_F(Receiver, AQuietLineAbandonsAHalfFrame) {
    feed.put(hex("55 FF AA 01 01 05 00 05 61"));
    EXPECT_EQ(read(16), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(DTU_QUIET_MS + 20));
    EXPECT_EQ(read(16), 0);
    expect_idle();
    feed.put(abc);
    Bytes got;
    EXPECT_EQ(read(16, &got), 3);
    EXPECT_EQ(got, text("abc"));
}

TEST_F(Receiver, EmptyDataFramesAskForARestart) {
    const Bytes empty = frame(DTU_CMD_DATA, {});
    for (int i = 1; i <= 11; ++i) {
        feed.put(empty);
        const auto start = Clock::now();
        EXPECT_EQ(read(16), 0);
        const auto took = Clock::now() - start;
        EXPECT_EQ(readError, i);
        const Bytes sent = feed.take_written();
        if (i < 10) {
            EXPECT_TRUE(sent.empty()) << "frame " << i;
        } else {
            EXPECT_EQ(to_hex(sent), "55 FF AA 07 01 00 00 00") << "frame " << i;
            EXPECT_GE(took, std::chrono::milliseconds(10));
        }
    }
    feed.put(frame(DTU_CMD_PROBE, {}));  // other commands leave the count alone
    EXPECT_EQ(read(16), 0);
    EXPECT_EQ(readError, 11);
    feed.put(abc);
    EXPECT_EQ(read(16), 3);
    EXPECT_EQ(readError, 0);
}

TEST_F(Receiver, EachCallCompletesAtMostOneFrame) {
    Bytes ten;
    for (int i = 0; i < 10; ++i) ten = concat({ten, frame(DTU_CMD_DATA, {})});
    feed.put(concat({ten, abc}));
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(read(16), 0);
        EXPECT_EQ(readError, i);
    }
    EXPECT_EQ(to_hex(feed.take_written()), "55 FF AA 07 01 00 00 00");
    EXPECT_EQ(read(16), 3);
}

TEST_F(Receiver, PendingBytesStayWithTheirDescriptor) {
    feed.put(concat({abc, frame(DTU_CMD_DATA, text("de"))}));
    EXPECT_EQ(read(16), 3);
    Feed other;
    other.put(frame(DTU_CMD_DATA, text("xyz")));
    Bytes buf(16);
    EXPECT_EQ(serial_read(other.fd(), buf.data(), 16), 3);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "xyz");
    EXPECT_EQ(serial_read(other.fd(), buf.data(), 16), 0);
}

// A call on another descriptor ends the frame the receiver was on; the rest
// of that frame stays in its port and is read later as new bytes, looked at
// for a header like any.
TEST_F(Receiver, ACallOnAnotherPortLeavesTheRestOfAFrameInItsPort) {
    const Bytes inner = frame(DTU_CMD_DATA, text("z"));
    feed.put(concat({frame(DTU_CMD_DATA, concat({text("ab"), inner})), abc}));
    Bytes got;
    EXPECT_EQ(read(2, &got), 2);
    EXPECT_EQ(got, text("ab"));
    Feed other;
    uint8_t buf[16];
    EXPECT_EQ(serial_read(other.fd(), buf, 16), 0);
    EXPECT_EQ(feed.waiting(), inner.size() + abc.size()) << "the rest is still in its port";
    EXPECT_EQ(read(16, &got), 1);
    EXPECT_EQ(got, text("z")) << "the rest, read as new bytes, held a header";
    EXPECT_EQ(read(16, &got), 3);
}

// Random streams, cut into random chunks, read with random capacities by
// callers that read in each of the ways an application may: every data
// payload is delivered, in order, and no call reads across the end of an
// intact frame.  Clean streams hold data frames (some empty), other
// commands and noise; damaged ones also noise of any byte value and damaged
// headers (bad command, bad check byte, cut short) between intact frames.
enum class Caller {
    a_few_calls,      // 0 to 3 calls after each chunk, the rest at the end
    until_zero,       // woken by poll, calls until a call returns 0
    once_per_wakeup,  // woken by poll, one call per wake-up
    until_quiet,      // calls until 16 calls have returned 0
};

struct RandomCase {
    const char* name;
    StreamOptions stream;
    unsigned seeds;
    int max_chunk, max_capacity;
    Caller caller;
};

const RandomCase kRandomCases[] = {
    {"clean, a few calls a chunk", {}, 20, 700, 300, Caller::a_few_calls},
    {"damaged, woken, until 0", {.items = 150, .max_payload = 600, .damaged = true}, 10, 900, 300, Caller::until_zero},
    {"damaged, woken, once", {.items = 150, .max_payload = 600, .damaged = true}, 10, 900, 300, Caller::once_per_wakeup},
    {"damaged, until quiet", {.items = 400, .max_payload = 300, .damaged = true}, 10, 900, 512, Caller::until_quiet},
};

// One random stream read by one caller; what it received.
class RandomRead {
public:
    RandomRead(const RandomCase& c, unsigned seed)
        : c_(c), rng_(seed), stream_(random_stream(rng_, c.stream)), where_(std::string(c.name) + ", seed " + std::to_string(seed)) {}
    const Stream& stream() const { return stream_; }

    Bytes run() {
        line_.put_in_chunks(stream_.bytes, rng_, c_.max_chunk, [&](size_t so_far) {
            put_ = so_far;
            after_chunk();
        });
        for (int zeros = 0; zeros < 400; ++zeros) {
            if (call() > 0) zeros = 0;
        }
        return got_;
    }

private:
    void after_chunk() {
        pollfd p{line_.fd(), POLLIN, 0};
        switch (c_.caller) {
            case Caller::a_few_calls:
                for (int k = pick(rng_, 0, 3); k > 0; --k) call();
                break;
            case Caller::until_zero:
                while (poll(&p, 1, 0) == 1) {
                    while (call() > 0) {
                    }
                }
                break;
            case Caller::once_per_wakeup:
                while (poll(&p, 1, 0) == 1) call();
                break;
            case Caller::until_quiet:
                for (int zeros = 0; zeros < 16;) zeros += call() == 0 ? 1 : 0;
                break;
        }
    }

    int call() {
        Bytes buf(static_cast<size_t>(pick(rng_, 1, c_.max_capacity)));
        const int r = serial_read(line_.fd(), buf.data(), static_cast<int>(buf.size()));
        EXPECT_GE(r, 0) << where_;
        EXPECT_LE(r, static_cast<int>(buf.size())) << where_;
        got_.insert(got_.end(), buf.begin(), buf.begin() + std::max(r, 0));
        const size_t now = put_ - line_.waiting();
        const std::vector<size_t>& ends = stream_.frame_ends;
        while (next_end_ < ends.size() && ends[next_end_] <= consumed_) ++next_end_;
        if (next_end_ < ends.size()) {
            EXPECT_LE(now, ends[next_end_]) << "read across a frame's end, " << where_;
        }
        consumed_ = now;
        line_.take_written();  // restart frames, if any
        return r;
    }

    const RandomCase& c_;
    std::mt19937 rng_;
    const Stream stream_;
    const std::string where_;
    Feed line_;
    Bytes got_;
    size_t put_ = 0, consumed_ = 0, next_end_ = 0;
};

TEST_F(Receiver, RandomStreamsDeliverEveryDataPayload) {
    size_t frames_sent = 0, bytes_sent = 0;
    for (const RandomCase& c : kRandomCases) {
        for (unsigned seed = 1; seed <= c.seeds; ++seed) {
            zeldtu::reset_receiver();
            RandomRead read(c, seed);
            const Bytes got = read.run();
            frames_sent += read.stream().frame_ends.size();
            bytes_sent += read.stream().bytes.size();
            ASSERT_EQ(got.size(), read.stream().expected.size()) << c.name << ", seed " << seed;
            EXPECT_TRUE(got == read.stream().expected) << c.name << ", seed " << seed;
        }
    }
    RecordProperty("frames", static_cast<int>(frames_sent));
    RecordProperty("bytes", static_cast<int>(bytes_sent));
}

// What the receiver has not delivered is still in the port, so the
// descriptor shows it: after a frame of another command, the data frame
// behind it is waiting, and a payload longer than the buffer leaves its rest
// (and nothing of the next frame) taken.
TEST_F(Receiver, TheDescriptorShowsWhatIsLeft) {
    const Bytes xy = frame(DTU_CMD_DATA, text("xy"));
    feed.put(concat({hex("55 FF AA 05 01 01 00 01 01"), xy}));
    EXPECT_EQ(read(16), 0);
    EXPECT_EQ(feed.waiting(), xy.size());
    Bytes got;
    EXPECT_EQ(read(16, &got), 2);
    EXPECT_EQ(got, text("xy"));

    feed.put(concat({abc, xy}));
    EXPECT_EQ(read(2), 2);
    EXPECT_EQ(feed.waiting(), 1 + xy.size());
    EXPECT_EQ(read(2), 1);
    EXPECT_EQ(feed.waiting(), xy.size());
    EXPECT_EQ(read(2), 2);

    feed.put(concat({hex("00 12"), xy}));  // noise, then a header: no byte past it is taken
    EXPECT_EQ(read(16, &got), 2);
    EXPECT_EQ(feed.waiting(), 0u);
}

// Globals written from outside put the receiver out of step for the frame
// it is on at most: the next frame is found and delivered.  Some writes come
// in the middle of a frame (begun), others with nothing held.
TEST_F(Receiver, StateWrittenFromOutside) {
    const Bytes begun = hex("55 FF AA 01 01 05 00 05 61");
    struct Case {
        const char* name;
        bool mid_frame;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"no state of the recogniser", false, [] { proto_state = 9; }},
        {"the command expected", false, [] { proto_state = PROTO_CMD; }},
        {"the fixed byte expected", false, [] { proto_state = PROTO_SKIP; }},
        {"the check byte expected", false, [] { proto_state = PROTO_SUM; }},
        {"a length byte past the two", false, [] { proto_state = PROTO_LEN, len_num = 2; }},
        {"a negative payload length", true, [] { data_len = INT_MIN; }},
    };
    for (const auto& c : cases) {
        zeldtu::reset_receiver();
        if (c.mid_frame) feed.put(begun);
        ASSERT_EQ(read(16), c.mid_frame ? 1 : 0) << c.name << ": a call on the port first";
        c.write();
        feed.put(hex("55 FF AA 01 01 02 00 02 78 79"));
        Bytes got, all;
        for (int i = 0; i < 4 && feed.waiting() > 0; ++i) {
            read(16, &got);
            all.insert(all.end(), got.begin(), got.end());
        }
        EXPECT_EQ(to_hex(all), to_hex(text("xy"))) << c.name;
    }

    zeldtu::reset_receiver();
    readError = INT_MAX - 1;
    for (int i = 0; i < 3; ++i) {
        feed.put(frame(DTU_CMD_DATA, {}));
        EXPECT_EQ(read(16), 0);
        EXPECT_EQ(readError, INT_MAX) << "the count stops at its limit";
        EXPECT_EQ(to_hex(feed.take_written()), "55 FF AA 07 01 00 00 00") << "restart frames go on";
    }
}

// Closing a port drops the header bytes held from it: a new port that gets
// the same number does not finish the old port's header with its own bytes.
TEST_F(Receiver, ANewPortOnTheSameNumberStartsClean) {
    const int port = dup(feed.fd());
    feed.put(hex("55 FF AA 01 01 03 00"));
    uint8_t buf[16];
    EXPECT_EQ(serial_read(port, buf, 16), 0);
    EXPECT_EQ(zeldtu_destroy(port), 0);
    Feed other;
    ASSERT_EQ(dup2(other.fd(), port), port);
    other.put(concat({hex("03 61 62 63"), abc}));
    EXPECT_EQ(serial_read(port, buf, 16), 3);
    EXPECT_EQ(std::string(buf, buf + 3), "abc");
    EXPECT_EQ(other.waiting(), 0u) << "the stray bytes were noise to the new port";
    close(port);
}

}  // namespace
