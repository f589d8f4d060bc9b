// SPDX-License-Identifier: MIT
// The JSON of the simulator's event stream and control channel: one object a
// line.  Lines are written with JsonLine; a control line is read with
// parse_object, which takes any JSON but keeps only an object's members of
// one level (nested arrays and objects are kept as "other", for the caller
// to refuse).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeldtu::tools {

struct JsonValue {
    enum class Type { null, boolean, number, string, other } type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string text;
};

using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// The object on the line; none (why says what is wrong) for a line that is
// not JSON, or JSON that is not an object.
std::optional<JsonObject> parse_object(std::string_view line, std::string& why);

// One object, its members in the order added; str() is the line, without
// the newline.
class JsonLine {
public:
    JsonLine& field(std::string_view key, std::string_view value);
    JsonLine& field(std::string_view key, const char* value) { return field(key, std::string_view(value)); }
    JsonLine& field(std::string_view key, long value);
    JsonLine& field(std::string_view key, int value) { return field(key, static_cast<long>(value)); }
    JsonLine& field(std::string_view key, unsigned value) { return field(key, static_cast<long>(value)); }
    JsonLine& field(std::string_view key, bool value);
    // A number with `decimals` digits after the point.
    JsonLine& field(std::string_view key, double value, int decimals);
    JsonLine& null_field(std::string_view key);
    // The value, or null where there is none.
    JsonLine& optional_field(std::string_view key, std::optional<std::string_view> value) {
        return value ? field(key, *value) : null_field(key);
    }
    // Bytes as lowercase hex.
    JsonLine& hex_field(std::string_view key, std::span<const uint8_t> bytes);
    std::string str() const { return out_ + "}"; }

private:
    void key(std::string_view k);
    std::string out_ = "{";
};

// "6869" as bytes; none for text that is not an even number of hex digits.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view hex);

}  // namespace zeldtu::tools
