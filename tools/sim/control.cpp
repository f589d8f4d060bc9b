// SPDX-License-Identifier: MIT
#include "control.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "common/json.hpp"
#include "link/frame.hpp"

namespace zeldtu::tools {

namespace {

// A line longer than this (a frame of the largest size in hex is 40 KiB) is
// cut there, and refused as what is left of it.
constexpr size_t kMaxLine = 1 << 20;

const JsonValue* member(const JsonObject& o, std::string_view key) {
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Each reads one member into out, or says what is wrong with it.
using Why = std::optional<std::string>;

Why number(const JsonObject& o, std::string_view key, double lo, double hi, std::optional<double>& out) {
    const JsonValue* v = member(o, key);
    if (v == nullptr) return std::nullopt;
    if (v->type != JsonValue::Type::number || v->number < lo || v->number > hi) {
        return quoted(key) + " must be a number from " + std::to_string(static_cast<long>(lo)) + " to " +
               std::to_string(static_cast<long>(hi));
    }
    out = v->number;
    return std::nullopt;
}

Why whole(const JsonObject& o, std::string_view key, long lo, long hi, std::optional<long>& out) {
    const JsonValue* v = member(o, key);
    if (v == nullptr) return std::nullopt;
    if (v->type != JsonValue::Type::number || v->number != std::floor(v->number) || v->number < static_cast<double>(lo) ||
        v->number > static_cast<double>(hi)) {
        return quoted(key) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    }
    out = static_cast<long>(v->number);
    return std::nullopt;
}

Why boolean(const JsonObject& o, std::string_view key, std::optional<bool>& out) {
    const JsonValue* v = member(o, key);
    if (v == nullptr) return std::nullopt;
    if (v->type != JsonValue::Type::boolean) return quoted(key) + " must be true or false";
    out = v->boolean;
    return std::nullopt;
}

Why text(const JsonObject& o, std::string_view key, std::optional<std::string>& out) {
    const JsonValue* v = member(o, key);
    if (v == nullptr) return std::nullopt;
    if (v->type != JsonValue::Type::string) return quoted(key) + " must be a string";
    out = v->text;
    return std::nullopt;
}

Why hex(const JsonObject& o, std::string_view key, size_t most, Bytes& out) {
    std::optional<std::string> t;
    if (Why w = text(o, key, t)) return w;
    if (!t) return "missing field " + quoted(key);
    std::optional<Bytes> b = parse_hex(*t);
    if (!b) return "bad hex in " + quoted(key) + " (pairs of hex digits)";
    if (b->size() > most) {
        return quoted(key) + " too long: " + std::to_string(b->size()) + " bytes, at most " + std::to_string(most);
    }
    out = std::move(*b);
    return std::nullopt;
}

Why read_send(const JsonObject& o, Command& c) {
    std::optional<long> id;
    if (Why w = whole(o, "id", 0, 255, id)) return w;
    // An id byte leads the payload, which a frame limits.
    if (Why w = hex(o, "data", static_cast<size_t>(kMaxPayload - (id ? 1 : 0)), c.bytes)) return w;
    if (id) c.bytes.insert(c.bytes.begin(), static_cast<uint8_t>(*id));
    return std::nullopt;
}

Why read_frame(const JsonObject& o, Command& c) { return hex(o, "bytes", DTU_FRAME_MAX, c.bytes); }

Why read_probes(const JsonObject& o, Command& c) {
    std::optional<bool> answer;
    std::optional<long> skip;
    if (Why w = boolean(o, "answer", answer)) return w;
    if (!answer) return std::string("missing field \"answer\"");
    if (Why w = whole(o, "skip", 0, 1000000, skip)) return w;
    c.on = *answer;
    c.skip = static_cast<int>(skip.value_or(0));
    return std::nullopt;
}

Why read_silent(const JsonObject& o, Command& c) {
    if (Why w = number(o, "seconds", 0, 86400, c.seconds)) return w;
    if (!c.seconds) return std::string("missing field \"seconds\"");
    return std::nullopt;
}

Why read_unplug(const JsonObject& o, Command& c) { return number(o, "seconds", 0, 86400, c.seconds); }

// The fault options by name, and the range of the value each takes when
// switched on (none: it takes no value).
struct FaultOption {
    const char* name;
    bool takes_value;
    long lo, hi;
};
constexpr FaultOption kFaults[] = {
    {"noise", false, 0, 0}, {"split", false, 0, 0}, {"echo", false, 0, 0},
    {"empty", true, 0, 100000}, {"delay", true, 0, 60000}, {"answer", true, 0, 255},
};

Why read_fault(const JsonObject& o, Command& c) {
    std::optional<std::string> name;
    std::optional<bool> on;
    if (Why w = text(o, "name", name)) return w;
    if (!name) return std::string("missing field \"name\"");
    const FaultOption* f = nullptr;
    for (const FaultOption& k : kFaults) {
        if (*name == k.name) f = &k;
    }
    if (f == nullptr) return "no fault option " + quoted(*name) + " (noise, split, echo, empty, delay, answer)";
    if (Why w = boolean(o, "on", on)) return w;
    c.fault = *name;
    c.on = on.value_or(true);
    if (!f->takes_value || !c.on) return std::nullopt;
    std::optional<long> value;
    if (Why w = whole(o, "value", f->lo, f->hi, value)) return w;
    if (!value) return *name + " takes a \"value\"";
    c.value = *value;
    return std::nullopt;
}

Why read_nothing(const JsonObject&, Command&) { return std::nullopt; }

struct Reading {
    const char* name;
    Command::Kind kind;
    Why (*read)(const JsonObject&, Command&);
};
constexpr Reading kCommands[] = {
    {"send", Command::Kind::send, read_send},       {"frame", Command::Kind::frame, read_frame},
    {"probes", Command::Kind::probes, read_probes}, {"silent", Command::Kind::silent, read_silent},
    {"fault", Command::Kind::fault, read_fault},    {"unplug", Command::Kind::unplug, read_unplug},
    {"replug", Command::Kind::replug, read_nothing}, {"stop", Command::Kind::stop, read_nothing},
};

}  // namespace

std::variant<Command, Refusal> read_command(std::string_view line) {
    std::string why;
    const std::optional<JsonObject> o = parse_object(line, why);
    if (!o) return Refusal{std::nullopt, why};
    const JsonValue* c = member(*o, "command");
    if (c == nullptr) return Refusal{std::nullopt, "no command"};
    if (c->type != JsonValue::Type::string) return Refusal{std::nullopt, "\"command\" must be a string"};
    for (const Reading& r : kCommands) {
        if (c->text != r.name) continue;
        Command command;
        command.kind = r.kind;
        if (Why w = r.read(*o, command)) return Refusal{c->text, *w};
        return command;
    }
    return Refusal{c->text, "unknown command"};
}

std::string_view control_name(Command::Kind kind) {
    for (const Reading& r : kCommands) {
        if (r.kind == kind) return r.name;
    }
    return "?";
}

bool ControlReader::start() {
    if (!wake_.open()) return false;
    thread_ = std::thread([this] { read_lines(); });
    return true;
}

void ControlReader::stop() {
    if (!thread_.joinable()) return;
    wake_.wake();
    thread_.join();
}

void ControlReader::take_line(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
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
        if ((p[1].revents & POLLIN) != 0) return;
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // the end of the commands; the DTU goes on
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                take_line(line);
            } else if (line.size() < kMaxLine) {
                line += buf[i];
            }
        }
    }
    if (!line.empty()) take_line(line);
}

}  // namespace zeldtu::tools
