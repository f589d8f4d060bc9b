// SPDX-License-Identifier: MIT
#include "json.hpp"

namespace zeldtu::tools {
namespace {

// The value of one hex digit in either case, 'c' and 'C' both 12, or -1, which parse_hex takes as
// a refusal.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Builds the top level of an object as the parser reads it; below that it
// only counts how deep it is, and stops the parser past kMaxNesting.  The
// parser's own checks (syntax, UTF-8, trailing text) come through
// parse_error.
class OneLevel final : public Json::json_sax_t {
public:
    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t&) override { return value(v); }
    bool string(string_t& v) override { return value(std::move(v)); }
    bool binary(binary_t&) override { return value(nullptr); }  // not in JSON text
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
        // Keys further down are dropped, as their values are; key_ holds the top-level member
        // whose value comes next.
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception& e) override {
        // e.what() begins with the exception's own name, "[json.exception.parse_error.101] ".
        const std::string_view what = e.what();
        const size_t cut = what.find("] ");
        // The cut skips the two characters of "] " as well; a message without them is kept whole.
        why_ = "not JSON: " + std::string(cut == std::string_view::npos ? what : what.substr(cut + 2));
        return false;
    }

    bool object_at_top() const { return top_is_object_; }
    Json& object() { return object_; }
    const std::string& why() const { return why_; }

private:
    bool value(Json v) {
        // A repeated key overwrites, so the last value wins. Depth is also 1 inside a top-level
        // array, whose elements land here too until parse_object refuses the line.
        if (depth_ == 1) object_[key_] = std::move(v);
        return true;
    }
    // Works on the depth before this level is entered. For {"a":{"b":1}} the outer brace sets
    // top_is_object_, the inner one stores {} under "a", and the 1 arrives at depth 2 and is
    // ignored, leaving {"a":{}}.
    bool open(Json empty) {
        if (depth_ == 0) top_is_object_ = empty.is_object();
        if (depth_ == 1) object_[key_] = std::move(empty);
        // The 64th level still passes; the 65th returns false, which ends the parse with why_
        // already set.
        if (++depth_ <= kMaxNesting) return true;
        why_ = "nested deeper than " + std::to_string(kMaxNesting);
        return false;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool top_is_object_ = false;
    std::string key_;
    Json object_ = Json::object();
    std::string why_;
};

}  // namespace

std::optional<Json> parse_object(std::string_view line, std::string& why) {
    OneLevel reading;
    if (!Json::sax_parse(line.begin(), line.end(), &reading)) {
        why = reading.why();
        return std::nullopt;
    }
    // Valid JSON can still get here: an array opened the top level, or a lone value such as 5
    // never called open().
    if (!reading.object_at_top()) {
        why = "not a JSON object";
        return std::nullopt;
    }
    return std::move(reading.object());
}

// Empty text is valid and gives an empty vector, which differs from none. For "6A" the digits 6
// and 10 make 6 * 16 + 10 = 106.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace zeldtu::tools
