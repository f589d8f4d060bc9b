// SPDX-License-Identifier: MIT
// The JSON the simulator's control channel reads, one object a line,
// through nlohmann/json (the lines the tools write: json_line.hpp).  A
// control line is read with parse_object, which keeps an object's members of one
// level (a nested array or object is kept as an empty one, for the caller to
// refuse) and refuses what nests deeper than kMaxNesting without building it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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

// "6869" as bytes; none for text that is not an even number of hex digits.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view hex);

}  // namespace zeldtu::tools
