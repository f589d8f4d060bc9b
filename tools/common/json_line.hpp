// SPDX-License-Identifier: MIT
// The JSON lines the tools write (the simulator's events, the tap's), one
// object a line.  nlohmann/json writes them, behind this header, so that
// the units that say events do not each compile it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeldtu::tools {

// One object, its members in the order added; str() is the line, without
// the newline, always valid UTF-8 (a byte that is not is written as U+FFFD).
class JsonLine {
public:
    JsonLine();
    ~JsonLine();
    JsonLine(JsonLine&&) noexcept;
    JsonLine& operator=(JsonLine&&) noexcept;

    JsonLine& field(std::string_view key, std::string_view value);
    JsonLine& field(std::string_view key, const char* value) { return field(key, std::string_view(value)); }
    JsonLine& field(std::string_view key, long value);
    JsonLine& field(std::string_view key, int value) { return field(key, static_cast<long>(value)); }
    JsonLine& field(std::string_view key, unsigned value);
    JsonLine& field(std::string_view key, bool value);
    // A number rounded to `decimals` digits after the point.
    JsonLine& field(std::string_view key, double value, int decimals);
    JsonLine& null_field(std::string_view key);
    // The value, or null where there is none.
    JsonLine& optional_field(std::string_view key, std::optional<std::string_view> value) {
        return value ? field(key, *value) : null_field(key);
    }
    // Bytes as lowercase hex.
    JsonLine& hex_field(std::string_view key, std::span<const uint8_t> bytes);
    // Counts by name, as an object: {"stray bytes": 2, ...}.
    JsonLine& counts_field(std::string_view key, const std::map<std::string, long>& counts);
    // Counts by name in the order given, 64 bits each.
    JsonLine& counts_field(std::string_view key, const std::vector<std::pair<std::string, uint64_t>>& counts);
    std::string str() const;

private:
    std::unique_ptr<nlohmann::ordered_json> line_;
};

}  // namespace zeldtu::tools
