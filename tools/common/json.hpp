// SPDX-License-Identifier: MIT
// The JSON of the simulator's event stream and control channel, one object a
// line, through nlohmann/json.  Lines are written with JsonLine; a control
// line is read with parse_object, which keeps an object's members of one
// level (a nested array or object is kept as an empty one, for the caller to
// refuse) and refuses what nests deeper than kMaxNesting without building it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ordered_json and the SAX parser's interface as used here.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR >= 9, "nlohmann/json 3.9 or newer");

namespace zeldtu::tools {

using Json = nlohmann::json;

// Deeper than this a line is refused as it is read: a command has one level,
// and the parser's own state then stays small whatever the line holds.
inline constexpr int kMaxNesting = 64;

// The object on the line; none (why says what is wrong) for a line that is
// not JSON (invalid UTF-8 included), nests too deep or is not an object.
std::optional<Json> parse_object(std::string_view line, std::string& why);

// One object, its members in the order added; str() is the line, without
// the newline, always valid UTF-8 (a byte that is not is written as U+FFFD).
class JsonLine {
public:
    JsonLine& field(std::string_view key, std::string_view value) { return set(key, std::string(value)); }
    JsonLine& field(std::string_view key, const char* value) { return field(key, std::string_view(value)); }
    JsonLine& field(std::string_view key, long value) { return set(key, value); }
    JsonLine& field(std::string_view key, int value) { return set(key, value); }
    JsonLine& field(std::string_view key, unsigned value) { return set(key, value); }
    JsonLine& field(std::string_view key, bool value) { return set(key, value); }
    // A number rounded to `decimals` digits after the point.
    JsonLine& field(std::string_view key, double value, int decimals);
    JsonLine& null_field(std::string_view key) { return set(key, nullptr); }
    // The value, or null where there is none.
    JsonLine& optional_field(std::string_view key, std::optional<std::string_view> value) {
        return value ? field(key, *value) : null_field(key);
    }
    // Bytes as lowercase hex.
    JsonLine& hex_field(std::string_view key, std::span<const uint8_t> bytes);
    // Counts by name, as an object: {"stray bytes": 2, ...}.
    JsonLine& counts_field(std::string_view key, const std::map<std::string, long>& counts) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        for (const auto& [name, n] : counts) o[name] = n;
        return set(key, std::move(o));
    }
    // Counts by name in the order given, 64 bits each.
    JsonLine& counts_field(std::string_view key, const std::vector<std::pair<std::string, uint64_t>>& counts) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        for (const auto& [name, n] : counts) o[name] = n;
        return set(key, std::move(o));
    }
    std::string str() const;

private:
    JsonLine& set(std::string_view key, nlohmann::ordered_json value) {
        line_[std::string(key)] = std::move(value);
        return *this;
    }
    nlohmann::ordered_json line_ = nlohmann::ordered_json::object();
};

// "6869" as bytes; none for text that is not an even number of hex digits.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view hex);

}  // namespace zeldtu::tools
