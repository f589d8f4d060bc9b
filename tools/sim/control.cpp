// SPDX-License-Identifier: MIT
#include "control.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "common/json.hpp"
#include "link/frame.hpp"

namespace zeldtu::tools {

namespace {

// A line longer than this (a frame of the largest size in hex is 40 KiB) is
// cut there, and refused as what is left of it.
constexpr size_t kMaxLine = 1 << 20;

// The pointer goes into o, so it holds only while o lives unchanged. A member present with the
// value null still gives a pointer; only an absent one gives nullptr.
const Json* member(const Json& o, const char* key) {
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

std::string quote(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Each reads one member into out, or says what is wrong with it.
using Why = std::optional<std::string>;

// An absent member is no complaint: out stays empty, and the caller decides whether the field was
// required. The bounds are included, and are cast to long so that the message says 86400 and not
// 86400.000000.
Why number(const Json& o, const char* key, double lo, double hi, std::optional<double>& out) {
    const Json* v = member(o, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number() || v->get<double>() < lo || v->get<double>() > hi) {
        return quote(key) + " must be a number from " + std::to_string(static_cast<long>(lo)) + " to " +
               std::to_string(static_cast<long>(hi));
    }
    out = v->get<double>();
    return std::nullopt;
}

Why whole(const Json& o, const char* key, long lo, long hi, std::optional<long>& out) {
    const Json* v = member(o, key);
    if (v == nullptr) return std::nullopt;
    // A value that is not a number becomes NAN, which equals nothing, so the one test below
    // refuses it along with fractions and values out of range. With the range 0 to 255, 3.0 is
    // taken as 3, while 2.5, 256 and "3" are refused. The cast to long comes after the test, so it
    // only sees values that fit.
    const double d = v->is_number() ? v->get<double>() : NAN;
    if (!(d == std::floor(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi))) {
        return quote(key) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    }
    out = static_cast<long>(d);
    return std::nullopt;
}

Why boolean(const Json& o, const char* key, std::optional<bool>& out) {
    const Json* v = member(o, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) return quote(key) + " must be true or false";
    out = v->get<bool>();
    return std::nullopt;
}

Why text(const Json& o, const char* key, std::optional<std::string>& out) {
    const Json* v = member(o, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return quote(key) + " must be a string";
    out = v->get<std::string>();
    return std::nullopt;
}

// Unlike the readers above, this one refuses an absent member, so its callers need no check of
// their own. The limit counts decoded bytes, two hex digits each, and out is written only once
// everything has passed.
Why hex(const Json& o, const char* key, size_t most, Bytes& out) {
    std::optional<std::string> t;
    if (Why w = text(o, key, t)) return w;
    if (!t) return "missing field " + quote(key);
    std::optional<Bytes> b = parse_hex(*t);
    if (!b) return "bad hex in " + quote(key) + " (pairs of hex digits)";
    if (b->size() > most) {
        return quote(key) + " too long: " + std::to_string(b->size()) + " bytes, at most " + std::to_string(most);
    }
    out = std::move(*b);
    return std::nullopt;
}

Why read_send(const Json& o, Command& c) {
    std::optional<long> id;
    // The id is read before the data because it takes one byte of the room: with an id the data
    // may hold kMaxPayload - 1 bytes, without one kMaxPayload. Either way the finished payload is
    // at most kMaxPayload.
    if (Why w = whole(o, "id", 0, 255, id)) return w;
    // An id byte leads the payload, which a frame limits.
    if (Why w = hex(o, "data", static_cast<size_t>(kMaxPayload - (id ? 1 : 0)), c.bytes)) return w;
    if (id) c.bytes.insert(c.bytes.begin(), static_cast<uint8_t>(*id));
    return std::nullopt;
}

Why read_frame(const Json& o, Command& c) { return hex(o, "bytes", DTU_FRAME_MAX, c.bytes); }

Why read_probes(const Json& o, Command& c) {
    std::optional<bool> answer;
    std::optional<long> skip;
    if (Why w = boolean(o, "answer", answer)) return w;
    // Tests that the member was there, not its value: "answer": false is a valid command and gets
    // past this.
    if (!answer) return std::string("missing field \"answer\"");
    if (Why w = whole(o, "skip", 0, 1000000, skip)) return w;
    c.on = *answer;
    c.skip = static_cast<int>(skip.value_or(0));
    return std::nullopt;
}

Why read_silent(const Json& o, Command& c) {
    // The range check passes an absent member, so the one this command cannot do without is asked
    // for separately.
    if (Why w = number(o, "seconds", 0, 86400, c.seconds)) return w;
    if (!c.seconds) return std::string("missing field \"seconds\"");
    return std::nullopt;
}

// Here an absent "seconds" is valid and leaves c.seconds empty, which is how an unplug without an
// end is told from one of 0 seconds.
Why read_unplug(const Json& o, Command& c) { return number(o, "seconds", 0, 86400, c.seconds); }

Why read_replug(const Json& o, Command& c) {
    std::optional<bool> new_name;
    if (Why w = boolean(o, "new_name", new_name)) return w;
    c.new_name = new_name.value_or(false);
    return std::nullopt;
}

// The fault options by name, and the range of the value each takes when
// switched on (none: it takes no value).
struct FaultOption {
    const char* name;
    Command::Fault fault;
    // Where this is false, read_fault returns before it looks at lo and hi, so the zeros in those
    // rows are fillers and not a range.
    bool takes_value;
    long lo, hi;
};
constexpr FaultOption kFaults[] = {
    {"noise", Command::Fault::noise, false, 0, 0},      {"split", Command::Fault::split, false, 0, 0},
    {"echo", Command::Fault::echo, false, 0, 0},        {"empty", Command::Fault::empty, true, 0, 100000},
    {"delay", Command::Fault::delay, true, 0, 60000},   {"answer", Command::Fault::answer, true, 0, 255},
};

const FaultOption* find_fault(std::string_view name) {
    for (const FaultOption& f : kFaults) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

// Built from the table, so the refusal of an unknown option lists a newly added row without
// further change.
std::string fault_names() {
    std::string names;
    for (const FaultOption& f : kFaults) names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

Why read_fault(const Json& o, Command& c) {
    std::optional<std::string> name;
    std::optional<bool> on;
    if (Why w = text(o, "name", name)) return w;
    if (!name) return std::string("missing field \"name\"");
    const FaultOption* f = find_fault(*name);
    if (f == nullptr) return "no fault option " + quote(*name) + " (" + fault_names() + ")";
    if (Why w = boolean(o, "on", on)) return w;
    c.fault = f->fault;
    // "on" may be left out and then means true, so naming an option is enough to switch it on.
    c.on = on.value_or(true);
    // Any "value" at all is refused here, even null, and also when the option is being switched
    // off.
    if (!f->takes_value) return member(o, "value") == nullptr ? Why() : *name + " takes no \"value\"";
    // Switching off needs no value: one that is given is neither checked nor kept, and c.value
    // stays 0. So "delay" with "on" false is complete, while "delay" alone is refused below for
    // lack of a value.
    if (!c.on) return std::nullopt;
    std::optional<long> value;
    if (Why w = whole(o, "value", f->lo, f->hi, value)) return w;
    if (!value) return *name + " takes a \"value\"";
    c.value = *value;
    return std::nullopt;
}

Why read_nothing(const Json&, Command&) { return std::nullopt; }

// The commands by name, each with the members it takes besides "command".
struct Reading {
    const char* name;
    Command::Kind kind;
    Why (*read)(const Json&, Command&);
    // Shorter lists leave the rest of the array null, which is why unknown_field tests each entry
    // before using it. A command with more than three members needs a larger array. A member that
    // a reader looks for must be listed here too, or the command is refused before the reader
    // runs.
    std::array<const char*, 3> fields;
};
constexpr Reading kCommands[] = {
    {"send", Command::Kind::send, read_send, {"id", "data"}},
    {"frame", Command::Kind::frame, read_frame, {"bytes"}},
    {"probes", Command::Kind::probes, read_probes, {"answer", "skip"}},
    {"silent", Command::Kind::silent, read_silent, {"seconds"}},
    {"fault", Command::Kind::fault, read_fault, {"name", "on", "value"}},
    {"unplug", Command::Kind::unplug, read_unplug, {"seconds"}},
    {"replug", Command::Kind::replug, read_replug, {"new_name"}},
    {"stop", Command::Kind::stop, read_nothing, {}},
};

// A member the command does not take is refused rather than passed over:
// a test that misspells one would otherwise pass for the wrong reason.
Why unknown_field(const Json& o, const Reading& r) {
    for (const auto& [key, value] : o.items()) {
        if (key == "command") continue;
        if (std::any_of(r.fields.begin(), r.fields.end(), [&](const char* f) { return f != nullptr && key == f; })) continue;
        std::string takes;
        for (const char* f : r.fields) {
            if (f != nullptr) takes += (takes.empty() ? "" : ", ") + quote(f);
        }
        return "unknown field " + quote(key) + " (" + r.name + " takes " + (takes.empty() ? "none" : takes) + ")";
    }
    return std::nullopt;
}

}  // namespace

// A refusal carries the command's name only once "command" has proved to be a string, so an
// unknown command is still named, while a line that does not parse has none.
std::variant<Command, Refusal> read_command(std::string_view line) {
    std::string why;
    const std::optional<Json> o = parse_object(line, why);
    if (!o) return Refusal{std::nullopt, why};
    const Json* c = member(*o, "command");
    if (c == nullptr) return Refusal{std::nullopt, "no command"};
    if (!c->is_string()) return Refusal{std::nullopt, "\"command\" must be a string"};
    // A reference into o, which outlives it here; the type check above must come first, since
    // get_ref throws on any other type. Refusal takes a copy.
    const std::string& name = c->get_ref<const std::string&>();
    for (const Reading& r : kCommands) {
        if (name != r.name) continue;
        Command command;
        command.kind = r.kind;
        // Checked before the members are read, so that a misspelling is reported as such: silent
        // with "second" gives an unknown field, not a missing "seconds".
        if (Why w = unknown_field(*o, r)) return Refusal{name, *w};
        if (Why w = r.read(*o, command)) return Refusal{name, *w};
        return command;
    }
    return Refusal{name, "unknown command"};
}

// The view is of a string literal in the table, so it stays valid for the whole run.
std::string_view control_name(Command::Kind kind) {
    for (const Reading& r : kCommands) {
        if (r.kind == kind) return r.name;
    }
    return "?";
}

bool ControlReader::start() {
    // The pipe must be open before the thread starts, since read_lines() polls its descriptor from
    // the first round.
    if (!wake_.open()) return false;
    thread_ = std::thread([this] { read_lines(); });
    return true;
}

void ControlReader::stop() {
    // Makes a second stop(), or one without a start(), do nothing. A thread that ended by itself
    // at the end of input is still joinable and has to be joined here. take_ must not call stop(),
    // as the thread would then be joining itself.
    if (!thread_.joinable()) return;
    wake_.wake();
    thread_.join();
}

void ControlReader::take_line(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // take_ sees a view of this buffer, which is cleared straight after, so it must copy what it
    // wants to keep. Empty lines are handed on too.
    take_(line);
    line.clear();
}

void ControlReader::read_lines() {
    std::string line;
    char buf[65536];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the input, so a stop takes effect even while commands keep coming.
        // Returning here drops a line begun but not ended.
        if ((p[1].revents & POLLIN) != 0) return;
        // Read without a look at p[0].revents: a hang-up or an error on fd_ also ends the poll,
        // and read() then reports it as 0 or -1.
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // the end of the commands; the DTU goes on
        // One read may bring several lines or part of one, so line lives outside the loop and
        // carries an unfinished line over to the next read.
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                take_line(line);
            } else if (line.size() < kMaxLine) {
                line += buf[i];
            }
        }
    }
    // The last line counts even without a newline at its end.
    if (!line.empty()) take_line(line);
}

}  // namespace zeldtu::tools
