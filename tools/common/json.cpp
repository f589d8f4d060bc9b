// SPDX-License-Identifier: MIT
#include "json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zeldtu::tools {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A recursive reader over one line; every function leaves pos_ after what it
// read, or sets why_ and returns false.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool object(JsonObject& out) {
        if (!expect('{')) return false;
        skip_space();
        if (peek() == '}') return ++pos_, true;
        for (;;) {
            std::string k;
            skip_space();
            if (peek() != '"') return fail("a member's name is not a string");
            if (!string(k)) return false;
            if (!expect(':')) return false;
            JsonValue v;
            if (!value(v)) return false;
            out[k] = std::move(v);
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            return expect('}');
        }
    }

    bool value(JsonValue& v) {
        skip_space();
        const char c = peek();
        if (c == '"') return v.type = JsonValue::Type::string, string(v.text);
        if (c == '{') {
            JsonObject inner;
            return v.type = JsonValue::Type::other, object(inner);
        }
        if (c == '[') return v.type = JsonValue::Type::other, array();
        if (c == '-' || (c >= '0' && c <= '9')) return v.type = JsonValue::Type::number, number(v.number);
        if (word("true")) return v.type = JsonValue::Type::boolean, v.boolean = true, true;
        if (word("false")) return v.type = JsonValue::Type::boolean, v.boolean = false, true;
        if (word("null")) return v.type = JsonValue::Type::null, true;
        return fail("not a JSON value");
    }

    bool at_end() {
        skip_space();
        return pos_ == s_.size();
    }
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    const std::string& why() const { return why_; }
    bool fail(const char* why) {
        if (why_.empty()) why_ = why;
        return false;
    }

private:
    bool array() {
        ++pos_;
        skip_space();
        if (peek() == ']') return ++pos_, true;
        for (;;) {
            JsonValue v;
            if (!value(v)) return false;
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            return expect(']');
        }
    }

    bool number(double& out) {
        // strtod takes more than JSON does (hex, inf); the text is checked first.
        const size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (!digits()) return fail("not a JSON number");
        if (peek() == '.' && (++pos_, !digits())) return fail("not a JSON number");
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digits()) return fail("not a JSON number");
        }
        out = strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
        return std::isfinite(out) || fail("a number out of range");
    }

    bool digits() {
        const size_t start = pos_;
        while (peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }

    bool string(std::string& out) {
        ++pos_;  // the opening quote
        for (;;) {
            if (pos_ >= s_.size()) return fail("a string without its end");
            const char c = s_[pos_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (!escape(out)) return false;
        }
    }

    bool escape(std::string& out) {
        const char e = peek();
        ++pos_;
        switch (e) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': return unicode(out);
            default: return fail("a bad escape in a string");
        }
    }

    // \uXXXX, kept as UTF-8; surrogate pairs joined.
    bool unicode(std::string& out) {
        unsigned cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
            unsigned lo = 0;
            if (s_.substr(pos_, 2) != "\\u" || (pos_ += 2, !hex4(lo)) || lo < 0xDC00 || lo >= 0xE000) {
                return fail("a bad escape in a string");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return true;
    }

    bool hex4(unsigned& out) {
        for (int i = 0; i < 4; ++i, ++pos_) {
            const int d = hex_digit(peek());
            if (d < 0) return fail("a bad escape in a string");
            out = out * 16 + static_cast<unsigned>(d);
        }
        return true;
    }

    bool word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }

    bool expect(char c) {
        skip_space();
        if (peek() != c) return fail(c == '{' ? "not a JSON object" : "not JSON");
        ++pos_;
        return true;
    }

    void skip_space() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') ++pos_;
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::string why_;
};

void append_escaped(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char t[8];
            snprintf(t, sizeof t, "\\u%04x", u);
            out += t;
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

std::optional<JsonObject> parse_object(std::string_view line, std::string& why) {
    Reader r(line);
    JsonObject out;
    r.at_end();  // past leading space
    if (r.peek() != '{') {
        // Tell JSON that is no object from text that is no JSON.
        JsonValue v;
        why = r.value(v) && r.at_end() ? "not a JSON object" : "not JSON";
        return std::nullopt;
    }
    if (!r.object(out) || !r.at_end()) {
        why = "not JSON: " + (r.why().empty() ? std::string("text after the object") : r.why());
        return std::nullopt;
    }
    return out;
}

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

void JsonLine::key(std::string_view k) {
    if (out_.size() > 1) out_ += ',';
    append_escaped(out_, k);
    out_ += ':';
}

JsonLine& JsonLine::field(std::string_view k, std::string_view value) {
    key(k);
    append_escaped(out_, value);
    return *this;
}

JsonLine& JsonLine::field(std::string_view k, long value) {
    key(k);
    out_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::field(std::string_view k, bool value) {
    key(k);
    out_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::field(std::string_view k, double value, int decimals) {
    key(k);
    char t[64];
    snprintf(t, sizeof t, "%.*f", decimals, value);
    out_ += t;
    return *this;
}

JsonLine& JsonLine::null_field(std::string_view k) {
    key(k);
    out_ += "null";
    return *this;
}

JsonLine& JsonLine::hex_field(std::string_view k, std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    key(k);
    out_ += '"';
    for (const uint8_t b : bytes) {
        out_ += kDigits[b >> 4];
        out_ += kDigits[b & 15];
    }
    out_ += '"';
    return *this;
}

}  // namespace zeldtu::tools
