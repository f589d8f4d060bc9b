// SPDX-License-Identifier: MIT
// The simulator's control channel and scripted DTU: the commands as read
// from their lines, the JSON they come in and the events go out in, and the
// scripted DTU driven on a clock of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/json_line.hpp"
#include "link/frame.hpp"
#include "sim/control.hpp"
#include "sim/script_dtu.hpp"

namespace zt = zeldtu::tools;

namespace {

// One line for read_command and what must come of it. With refused null the line must read as a
// Command, and the command field is then not compared; otherwise the Refusal's reason must contain
// refused, and the Refusal must carry exactly the name in command, or none for nullptr.
struct Case {
    const char* line;
    const char* command;  // the command named, nullptr for none
    const char* refused;  // a part of the reason; nullptr: taken
};

}  // namespace

TEST(Control, CommandsReadOrRefused) {
    // Two hex digits make one byte, so these zeros are one byte more than a payload holds.
    const std::string too_long = R"({"command":"send","data":")" + std::string(2 * (zeldtu::kMaxPayload + 1), '0') + R"("})";
    // The data alone would just fit; the id takes one byte of the same payload, which puts the
    // whole one byte over.
    const std::string id_too_long =
        R"({"command":"send","id":1,"data":")" + std::string(2 * zeldtu::kMaxPayload, '0') + R"("})";
    // A refusal names the command as soon as the line is good JSON with a string there, even an
    // unknown one such as "Send"; before that point nullptr is expected. The two long strings must
    // outlive this table, which keeps only their pointers.
    const Case cases[] = {
        {R"({"command":"send","data":"6869"})", "send", nullptr},
        {R"( {"data":"", "command":"send", "id":255} )", "send", nullptr},
        {R"({"command":"frame","bytes":"55FFaa"})", "frame", nullptr},
        {R"({"command":"probes","answer":false,"skip":2})", "probes", nullptr},
        {R"({"command":"silent","seconds":0.25})", "silent", nullptr},
        {R"({"command":"fault","name":"delay","value":500})", "fault", nullptr},
        {R"({"command":"fault","name":"delay","on":false})", "fault", nullptr},
        {R"({"command":"unplug"})", "unplug", nullptr},
        {R"({"command":"fault","name":"noise","on":false})", "fault", nullptr},
        {"", nullptr, "not JSON"},
        {"{", nullptr, "not JSON"},
        {R"({"command":"send"} trailing)", nullptr, "not JSON"},
        {R"("send")", nullptr, "not a JSON object"},
        {R"({"command":7})", nullptr, "must be a string"},
        {R"({"verb":"send"})", nullptr, "no command"},
        {R"({"command":"Send"})", "Send", "unknown command"},
        {R"({"command":"send"})", "send", "missing field \"data\""},
        {R"({"command":"send","data":"6x"})", "send", "bad hex"},
        {R"({"command":"send","data":{"hex":"68"}})", "send", "must be a string"},
        {R"({"command":"send","id":256,"data":""})", "send", "\"id\""},
        {R"({"command":"send","id":1.5,"data":""})", "send", "\"id\""},
        {too_long.c_str(), "send", "too long"},
        {id_too_long.c_str(), "send", "too long"},
        {R"({"command":"probes"})", "probes", "answer"},
        {R"({"command":"silent","seconds":-1})", "silent", "seconds"},
        {R"({"command":"fault","name":"empty"})", "fault", "value"},
        {R"({"command":"fault","name":"answer","value":256})", "fault", "value"},
        {R"({"command":"fault","name":"loud"})", "fault", "no fault option \"loud\" (noise, split, echo, empty, delay, answer)"},
        {R"({"command":"fault","name":"noise","value":3})", "fault", "noise takes no \"value\""},
        {R"({"command":"stop","why":"done"})", "stop", "unknown field \"why\" (stop takes none)"},
        {R"({"command":"send","data":"","Id":1})", "send", "unknown field \"Id\" (send takes \"id\", \"data\")"},
        {R"({"command":"silent","seconds":1,"second":2})", "silent", "unknown field \"second\""},
        {"{\"command\":\"se\xffnd\"}", nullptr, "UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto read = zt::read_command(c.line);
        if (c.refused == nullptr) {
            // The streamed reason is evaluated only when the assertion fails, so std::get never
            // asks for a Refusal that is not there.
            ASSERT_TRUE(std::holds_alternative<zt::Command>(read)) << std::get<zt::Refusal>(read).reason;
            continue;
        }
        // This must be an ASSERT: the std::get below would throw if the line had been taken.
        ASSERT_TRUE(std::holds_alternative<zt::Refusal>(read));
        const auto& no = std::get<zt::Refusal>(read);
        EXPECT_NE(no.reason.find(c.refused), std::string::npos) << no.reason;
        EXPECT_EQ(no.command.has_value(), c.command != nullptr);
        // An EXPECT that failed above does not end the test, so the name is looked at again before
        // it is dereferenced.
        if (c.command != nullptr && no.command) {
            EXPECT_EQ(*no.command, c.command);
        }
    }
}

TEST(Control, WhatACommandCarries) {
    // A refused line makes std::get throw, which gtest reports as a failure of this test.
    const auto send = std::get<zt::Command>(zt::read_command(R"({"command":"send","id":7,"data":"6869"})"));
    EXPECT_EQ(send.kind, zt::Command::Kind::send);
    // The id travels as the first payload byte, ahead of the decoded data: 7, then 68 and 69 as
    // 'h' and 'i'.
    EXPECT_EQ(send.bytes, (zt::Bytes{7, 'h', 'i'}));
    const auto probes = std::get<zt::Command>(zt::read_command(R"({"command":"probes","answer":true,"skip":3})"));
    EXPECT_TRUE(probes.on);
    EXPECT_EQ(probes.skip, 3);
    const auto unplug = std::get<zt::Command>(zt::read_command(R"({"command":"unplug","seconds":2})"));
    EXPECT_EQ(unplug.seconds, 2.0);
    // Without the field seconds stays empty, which a caller can tell from a time of 0.
    EXPECT_FALSE(std::get<zt::Command>(zt::read_command(R"({"command":"unplug"})")).seconds);
}

TEST(Json, StringsBothWays) {
    std::string why;
    const auto o = zt::parse_object(R"({"a":"\"q\" \\ \n \u00e9 \ud83d\ude00","b":null,"c":true})", why);
    ASSERT_TRUE(o) << why;
    EXPECT_EQ(o->at("a"), "\"q\" \\ \n \xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_TRUE(o->at("b").is_null());
    EXPECT_EQ(o->at("c"), true);
    zt::JsonLine line;
    line.field("line", "{\"x\":1}\t\x01").null_field("command").field("t", 1.23456, 3).hex_field("b", zt::Bytes{0x55, 0xFF});
    EXPECT_EQ(line.str(), R"({"line":"{\"x\":1}\t\u0001","command":null,"t":1.235,"b":"55ff"})");
    // Reading the written line back shows that the writer's escapes are ones the reader undoes
    // exactly.
    const auto back = zt::parse_object(line.str(), why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->at("line"), "{\"x\":1}\t\x01");
}

// What the reader refuses, and that it says so without building what it
// refuses: a million brackets cost neither the stack nor much memory.
TEST(Json, BadLinesRefusedWithTheirReason) {
    // Nothing here is ever closed, so the depth has to be refused on the way in, before the parser
    // finds that the text ends too early.
    const std::string arrays(1000000, '['), objects = [] {
        std::string s;
        for (int i = 0; i < 200000; ++i) s += "{\"a\":";
        return s;
    }();
    // The object is one level and the arrays are kMaxNesting - 1 more, so this line sits exactly
    // on the limit and must still be read.
    const std::string deep_but_allowed = R"({"a":)" + std::string(zt::kMaxNesting - 1, '[') + std::string(zt::kMaxNesting - 1, ']') + "}";
    // The same bad byte is refused as UTF-8 inside a string but as not JSON outside one. A bare
    // run of brackets is refused for its depth, not for failing to be an object.
    const struct {
        std::string line;
        const char* why;  // a part of the reason; nullptr: read
    } cases[] = {
        {R"({"a":"\x"})", "not JSON"},
        {R"({"a":"\ud83d"})", "not JSON"},
        {"{\"a\":\"\x01\"}", "not JSON"},
        {R"({"a":01})", "not JSON"},
        {R"({"a":1.})", "not JSON"},
        {"{\"a\":\"\xff\"}", "UTF-8"},
        {"{\"a\":\"\xc3\"}", "UTF-8"},
        {"{\"a\":\"\xed\xa0\x80\"}", "UTF-8"},  // a surrogate written out
        {"\xff", "not JSON"},
        {"[1]", "not a JSON object"},
        {arrays, "nested deeper than"},
        {"{\"a\":" + arrays, "nested deeper than"},
        {objects, "nested deeper than"},
        {deep_but_allowed, nullptr},
    };
    for (const auto& c : cases) {
        // Only the start of the line goes into the trace, as some of these lines are a million
        // characters long.
        SCOPED_TRACE(c.line.substr(0, 40));
        std::string why;
        const auto o = zt::parse_object(c.line, why);
        if (c.why == nullptr) {
            EXPECT_TRUE(o) << why;
            continue;
        }
        EXPECT_FALSE(o);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// Text from outside written into an event is valid UTF-8 whatever it held.
TEST(Json, BytesThatAreNotUtf8AreWrittenAsReplacements) {
    zt::JsonLine line;
    // No UTF-8 text holds ff, and c3 opens a two-byte character that z cannot finish. Each becomes
    // one replacement character, and z itself must survive.
    line.field("line", "a\xff\xc3z");
    EXPECT_EQ(line.str(), "{\"line\":\"a\xef\xbf\xbd\xef\xbf\xbdz\"}");
    std::string why;
    EXPECT_TRUE(zt::parse_object(line.str(), why)) << why;
}

namespace {

// The line as the scripted DTU sees it: what it sends, and what it tells.
struct Line final : zt::Output, zt::DtuEvents {
    // The payload is appended as text, so data 'a' reads "frame 1 a" and an empty payload leaves a
    // space at the end.
    void send_frame(uint8_t cmd, const zt::Bytes& payload) override { out.push_back("frame " + std::to_string(cmd) + " " + std::string(payload.begin(), payload.end())); }
    void send_bytes(const zt::Bytes& bytes) override { out.push_back("bytes " + std::to_string(bytes.size())); }
    void sent(uint8_t cmd, std::span<const uint8_t>) override { told.push_back("sent " + std::to_string(cmd)); }
    // Only the fault's name is kept; its detail and bytes are dropped, so the tests here do not
    // pin them.
    void sent_fault(const char* name, const std::string&, std::span<const uint8_t>) override { told.push_back(std::string("fault ") + name); }
    // The cast drops any fraction, so a silence of 0.25 would read "silent 0".
    void silent(double s) override { told.push_back("silent " + std::to_string(static_cast<int>(s))); }
    // Order is kept within each list, but not between what was sent and what was told.
    std::vector<std::string> out, told;
};

// The time of arrival is in seconds on the test's own clock, the same one take_due is given.
zt::Frame frame(uint8_t cmd, zt::Bytes payload, double at) { return {cmd, std::move(payload), at}; }

}  // namespace

TEST(ScriptDtu, CommandsInOrderSilenceHoldsWhatSends) {
    Line line;
    zt::Options o;
    o.echo = true;
    zt::ScriptDtu dtu(o, line);
    dtu.send_frame(DTU_CMD_DATA, {'a'});
    dtu.go_silent(2);
    dtu.send_frame(DTU_CMD_DATA, {'b'});
    dtu.then([&] { line.told.push_back("after b"); });
    // Commands are waiting and nothing holds them back, so they are due at once; until take_due
    // runs, none has gone out.
    EXPECT_EQ(dtu.next_due(), 0);
    // One call runs the queue as far as the silence: a goes out, the silence starts at 10 and
    // lasts until 12, and b and the callback stay queued.
    dtu.take_due(10, line);
    EXPECT_EQ(line.out, std::vector<std::string>{"frame 1 a"});
    EXPECT_EQ(line.told, std::vector<std::string>{"silent 2"});
    // Silent: a frame gets no answer, and b waits for the end.
    dtu.on_frame(frame(DTU_CMD_DATA, {'x'}, 11), line);
    dtu.on_frame(frame(DTU_CMD_PROBE, {}, 11), line);
    EXPECT_EQ(dtu.next_due(), 12);
    dtu.take_due(11.5, line);
    EXPECT_EQ(line.out.size(), 1u);
    dtu.take_due(12, line);
    // Only b is added: x and the probe that came during the silence were dropped, not kept for an
    // answer later.
    EXPECT_EQ(line.out, (std::vector<std::string>{"frame 1 a", "frame 1 b"}));
    EXPECT_EQ(line.told.back(), "after b");
    dtu.on_frame(frame(DTU_CMD_DATA, {'y'}, 12.5), line);
    EXPECT_EQ(line.out.back(), "frame 1 y");
}

TEST(ScriptDtu, ProbesSkippedThenAnswered) {
    Line line;
    zt::ScriptDtu dtu(zt::Options{}, line);
    dtu.answer_probes(true, 2);
    dtu.take_due(0, line);
    for (double at : {1.0, 2.0, 3.0}) {
        dtu.on_frame(frame(DTU_CMD_PROBE, {}, at), line);
        // Looking again half a second after each probe also catches an answer that does not go out
        // at the moment the probe arrives.
        dtu.take_due(at + 0.5, line);
    }
    // The probes at 1 and 2 use up the two skips and the one at 3 gets the single answer, whose
    // payload byte is 1.
    EXPECT_EQ(line.out, std::vector<std::string>{"frame 5 \x01"});
    dtu.answer_probes(false, 0);
    dtu.take_due(4, line);
    dtu.on_frame(frame(DTU_CMD_PROBE, {}, 4), line);
    dtu.take_due(5, line);
    // The count is still that of the one earlier answer, so the probe at 4 got none.
    EXPECT_EQ(line.out.size(), 1u);
}

TEST(ScriptDtu, BytesAsTheyAreAreNamedAndAHalfFrameIsCutShort) {
    Line line;
    zt::ScriptDtu dtu(zt::Options{}, line);
    const zeldtu::Header good = zeldtu::make_header(DTU_CMD_DATA, 2);
    zt::Bytes bytes = {0x55, 0xFF, 0xAA, 0x01, 0x01, 0x02, 0x00, 0x07};  // check byte 07 where 02 belongs
    bytes.insert(bytes.end(), good.begin(), good.end());
    bytes.push_back('o');
    bytes.push_back('k');
    bytes.insert(bytes.end(), good.begin(), good.end());  // a header, and no payload
    dtu.send_bytes(bytes);
    dtu.take_due(1, line);
    EXPECT_EQ(line.out, std::vector<std::string>{"bytes " + std::to_string(bytes.size())});
    // The bytes go out untouched in one piece and are named separately, in the order they stand.
    // The last header is not named yet, because its payload could still follow.
    EXPECT_EQ(line.told, (std::vector<std::string>{"fault bad check byte", "fault stray bytes", "sent 1"}));
    // The half frame is given up once the quiet time has passed since the bytes went out at 1, so
    // that is when the DTU next wants to be called.
    EXPECT_NEAR(dtu.next_due(), 1 + DTU_QUIET_MS / 1000.0, 1e-9);
    dtu.take_due(1 + DTU_QUIET_MS / 1000.0, line);
    EXPECT_EQ(line.told.back(), "fault cut short");
    // Once told, the half frame is forgotten and leaves no further deadline behind.
    EXPECT_EQ(dtu.next_due(), zt::Behaviour::kNothingDue);
}
