// SPDX-License-Identifier: MIT
#include "json_line.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace zeldtu::tools {
namespace {

// The member set, the line kept for more.
JsonLine& set(JsonLine& line, nlohmann::ordered_json& o, std::string_view key, nlohmann::ordered_json value) {
    // A key set a second time keeps its first place in the line and takes the new value.
    o[std::string(key)] = std::move(value);
    return line;
}

}  // namespace

JsonLine::JsonLine() : line_(std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::object())) {}
// Defaulted here and not in the header, which only forward-declares the JSON type: unique_ptr
// needs the complete type to delete it. A moved-from line holds no object, so it must be assigned
// to before field() or str() is called again.
JsonLine::~JsonLine() = default;
JsonLine::JsonLine(JsonLine&&) noexcept = default;
JsonLine& JsonLine::operator=(JsonLine&&) noexcept = default;

JsonLine& JsonLine::field(std::string_view key, std::string_view value) { return set(*this, *line_, key, std::string(value)); }
JsonLine& JsonLine::field(std::string_view key, long value) { return set(*this, *line_, key, value); }
JsonLine& JsonLine::field(std::string_view key, unsigned value) { return set(*this, *line_, key, value); }
JsonLine& JsonLine::field(std::string_view key, bool value) { return set(*this, *line_, key, value); }
JsonLine& JsonLine::null_field(std::string_view key) { return set(*this, *line_, key, nullptr); }

// Scales, rounds to a whole number and scales back: 3.14159 with 2 decimals becomes 314.159, then
// 314, then 3.14. Trailing zeros are not kept, so 2.50 is written as 2.5.
JsonLine& JsonLine::field(std::string_view key, double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return set(*this, *line_, key, std::round(value * scale) / scale);
}

JsonLine& JsonLine::hex_field(std::string_view key, std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const uint8_t b : bytes) {
        // High digit first, the order parse_hex reads: 0x6A gives '6', then 'a'.
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return set(*this, *line_, key, std::move(hex));
}

JsonLine& JsonLine::counts_field(std::string_view key, const std::map<std::string, long>& counts) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // The map iterates in sorted order, so the names come out sorted, whatever order they were
    // counted in.
    for (const auto& [name, n] : counts) o[name] = n;
    return set(*this, *line_, key, std::move(o));
}

JsonLine& JsonLine::counts_field(std::string_view key, const std::vector<std::pair<std::string, uint64_t>>& counts) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // The order is the vector's own; a name listed twice keeps its first place and its last count.
    for (const auto& [name, n] : counts) o[name] = n;
    return set(*this, *line_, key, std::move(o));
}

// Text from outside (a control line, a device's name) may hold bytes that are
// not UTF-8: each is written as U+FFFD, where the library's default would
// end the program.
std::string JsonLine::str() const { return line_->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }

}  // namespace zeldtu::tools
