// JSON reader of the `start` body; see start_params_json.hpp for the contract.
#include "service/hub/start_params_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace service::hub {
namespace {

// The reader's fixed messages; clients match on them.
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_comma_or_bracket = "expected `,` or `]`";
constexpr std::string_view expected_comma_or_brace = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
// Used only for values too large for a double; a value too small for one reads as a signed zero.
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
// For anything but whitespace after a complete record, and for a third element in the array form.
constexpr std::string_view trailing_characters = "trailing characters";

// The three literals: the bytes after the first, and how an invalid-type message names them.
struct Literal {
    // Callers have already seen the first letter through peek(), so only these bytes remain to be
    // matched.
    std::string_view rest;
    // Goes after "invalid type: " when a literal stands where a string or the record belongs.
    std::string_view description;
};

constexpr Literal literal_null{"ull", "null"};
constexpr Literal literal_true{"rue", "boolean `true`"};
constexpr Literal literal_false{"alse", "boolean `false`"};

// Only for 'n', 't' and 'f'.
constexpr const Literal& literal_starting_with(char first) {
    // Any byte other than 'n' or 't' yields literal_false, so a caller must have seen one of the
    // three letters.
    return first == 'n' ? literal_null : first == 't' ? literal_true : literal_false;
}

// Ends the message as "expected struct StartParams" when the top-level value is neither an object
// nor an array.
constexpr std::string_view expecting_record = "struct StartParams";
constexpr std::string_view expecting_string = "a string";

constexpr bool is_whitespace(char c) {
    // Only the four JSON whitespace bytes; a form feed or vertical tab is an unexpected byte.
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Bytes that end a run of plain string content.
constexpr bool ends_plain_run(char c) {
    // Control bytes end a run so that read_string can refuse them. Bytes of 0x80 and above pass as
    // plain content and are checked as UTF-8 once the string closes.
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// Returns -1 for a non-hex byte, which read_hex4 turns into invalid_escape.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Only '[' and '{' are ever passed; any other byte maps to '}'.
constexpr char closing_of(char open) {
    return open == '[' ? ']' : '}';
}

constexpr bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xd800 && unit <= 0xdbff;
}

constexpr bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xdc00 && unit <= 0xdfff;
}

// Callers pass only scalar values up to 0x10FFFF: one escape below 0x10000 that is not a
// surrogate, or a combined pair. For U+00E9 (233): 233 >> 6 = 3 gives 0xC3, and 233 & 0x3f = 0x29
// gives 0xA9.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xc0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xe0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    // Each lead byte fixes the sequence length and the range of its first continuation byte. C0
    // and C1 are refused as overlong two-byte leads, E0 needs A0..BF, ED allows only 80..9F, which
    // keeps out surrogates, F0 needs 90..BF, and F4 allows only 80..8F; F5 and above are refused.
    // So ED A0 80 fails because A0 > 9F.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    // The `at < size` test makes a sequence cut off by the end of the text fail instead of reading
    // past it.
    auto continuation = [&](std::size_t at, unsigned char low = 0x80, unsigned char high = 0xbf) {
        return at < size && bytes[at] >= low && bytes[at] <= high;
    };
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            if (!continuation(i + 1)) {
                return false;
            }
            i += 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
            const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
            if (!continuation(i + 1, low, high) || !continuation(i + 2)) {
                return false;
            }
            i += 3;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
            if (!continuation(i + 1, low, high) || !continuation(i + 2) || !continuation(i + 3)) {
                return false;
            }
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// A decoded string as it appears in an error: in double quotes, with quotes, backslashes and
// control characters escaped. The text is valid UTF-8 (strict strings only reach here).
std::string quoted_for_message(std::string_view text) {
    // Only two-byte sequences are decoded, which is enough to spot U+0080..U+009F. Three- and
    // four-byte sequences keep their lead byte, which is 0xE0 or more, as `code_point` and are
    // copied unchanged. The text must be valid UTF-8, since the two-byte case reads text[i + 1]
    // unchecked.
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        std::uint32_t code_point = lead;
        if (lead >= 0xf0) {
            length = 4;
        } else if (lead >= 0xe0) {
            length = 3;
        } else if (lead >= 0xc0) {
            length = 2;
            code_point = ((lead & 0x1fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3fu);
        }
        switch (code_point) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\0':
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f)) {
                    // At most 0x9f reaches here, so two hex digits fit easily.
                    char digits[8];
                    const auto end =
                        std::to_chars(digits, digits + sizeof digits, code_point, 16).ptr;
                    out += "\\u{";
                    out.append(digits, end);
                    out += '}';
                } else {
                    out.append(text.substr(i, length));
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace

// The shortest decimal text that reads back as `value`, laid out as plain decimal for moderate
// magnitudes and in exponent form otherwise (1.5, 100.0, 0.001, 1e300, 1.5e-7, -0.0).
std::string format_shortest_double(double value) {
    // Zero is handled first because its scientific form carries no digits worth placing, and
    // signbit keeps -0.0 apart from 0.0.
    if (value == 0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    // Scientific form gives the shortest round-trip digits and their decimal exponent.
    char buffer[64];
    // The magnitude is formatted and the sign added at the end. 64 bytes hold any shortest
    // scientific double.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                       std::chars_format::scientific)
                             .ptr;
    const std::string_view scientific(buffer, static_cast<std::size_t>(written - buffer));
    const std::size_t e = scientific.find('e');
    std::string digits;
    digits += scientific[0];
    // A single significant digit prints without a point ("1e+02"), so only a longer form has
    // digits after "d." to collect.
    if (e > 1) {
        digits.append(scientific.substr(2, e - 2));  // skip "d."
    }
    std::string_view exponent_text = scientific.substr(e + 1);
    // from_chars accepts a leading '-' for an int but not a '+', so the '+' is dropped.
    if (exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    // value = digits x 10^k, and the decimal point sits kk places after the first digit.
    const int n = static_cast<int>(digits.size());
    // Example 100: "1e+02" gives digits "1", exponent 2, n = 1, k = 2 and kk = 3, which lands in
    // the first branch as "100.0".
    const int k = exponent - (n - 1);
    const int kk = n + k;
    std::string out = std::signbit(value) ? "-" : "";
    // Integers up to 16 digits get zeros and ".0"; 1e15 prints as 1000000000000000.0, while 1e16
    // (kk = 17) goes to exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {

// A single-pass reader over a borrowed byte view, with `pos_` as the only cursor. Every bool
// method returns false right after calling fail, and each caller returns that false at once, so
// the first failure recorded is the one reported. The record may be an object whose `path` and
// `arg` are strings and whose other members are skipped, or an array of exactly two strings.
class Reader {
  public:
    explicit Reader(std::string_view input) : in_(input) {}

    std::variant<StartParams, JsonReadError> read() {
        StartParams params;
        if (read_record(params)) {
            return params;
        }
        return error();
    }

  private:
    // Any other top-level value goes to reject_value, which reads it whole to name it. So `42`
    // fails as "invalid type: integer `42`, expected struct StartParams" at column 2, and trailing
    // bytes after it are never examined.
    bool read_record(StartParams& params) {
        skip_whitespace();
        if (at_end()) {
            return fail_at_peek(eof_value);
        }
        bool complete = false;
        switch (peek()) {
            case '{':
                complete = read_object_form(params);
                break;
            case '[':
                complete = read_array_form(params);
                break;
            default:
                return reject_value(expecting_record);
        }
        if (!complete) {
            return false;
        }
        // Whitespace may follow the record; anything else, as in `{"path":"a","arg":""} x`, is
        // reported at that byte.
        skip_whitespace();
        if (!at_end()) {
            return fail_at_peek(trailing_characters);
        }
        return true;
    }

    bool read_object_form(StartParams& params) {
        ++pos_;  // "{"
        bool have_path = false;
        bool have_arg = false;
        bool first = true;
        for (;;) {
            skip_whitespace();
            if (at_end()) {
                return fail_at_peek(eof_object);
            }
            char next = peek();
            if (next == '}') {
                ++pos_;
                break;
            }
            // Every member after the first needs a comma; a comma followed by '}' is reported as a
            // trailing comma rather than as a missing name.
            if (!first) {
                if (next != ',') {
                    return fail_at_peek(expected_comma_or_brace);
                }
                ++pos_;
                skip_whitespace();
                if (at_end()) {
                    return fail_at_peek(eof_value);
                }
                next = peek();
                if (next == '}') {
                    return fail_at_peek(trailing_comma);
                }
            }
            first = false;
            if (next != '"') {
                return fail_at_peek(key_must_be_string);
            }
            ++pos_;
            // name_ is one buffer reused for every member, so a long object does not allocate per
            // name.
            if (!read_string(name_)) {
                return false;
            }
            // Duplicates are refused as soon as the name is read, before its value.
            std::string* field = nullptr;
            if (name_ == "path") {
                if (have_path) {
                    // The index is just past the repeated name's closing quote: in
                    // {"path":"a","path":"b"} that is column 18, although a valid value follows.
                    return fail("duplicate field `path`", pos_);
                }
                have_path = true;
                field = &params.path;
            } else if (name_ == "arg") {
                if (have_arg) {
                    return fail("duplicate field `arg`", pos_);
                }
                have_arg = true;
                field = &params.arg;
            }
            skip_whitespace();
            if (at_end()) {
                return fail_at_peek(eof_object);
            }
            if (peek() != ':') {
                return fail_at_peek(expected_colon);
            }
            ++pos_;
            // A name that is neither `path` nor `arg` leaves `field` null, so its value is skipped
            // and only its syntax counts.
            if (field != nullptr ? !read_string_value(*field) : !skip_value()) {
                return false;
            }
        }
        if (!have_path) {
            return fail("missing field `path`", pos_);
        }
        if (!have_arg) {
            return fail("missing field `arg`", pos_);
        }
        return true;
    }

    // The element count is checked as elements are read: `[]` and `["a"]` fail with "invalid
    // length 0" or "invalid length 1" just past the ']'. A third element, as in ["a","b","c"],
    // fails as trailing characters at its first byte, and ["a","b",] fails as a trailing comma.
    bool read_array_form(StartParams& params) {
        ++pos_;  // "["
        skip_whitespace();
        if (at_end()) {
            return fail_at_peek(eof_list);
        }
        if (peek() == ']') {
            ++pos_;
            return fail("invalid length 0, expected struct StartParams with 2 elements", pos_);
        }
        if (!read_string_value(params.path)) {
            return false;
        }
        skip_whitespace();
        if (at_end()) {
            return fail_at_peek(eof_list);
        }
        if (peek() == ']') {
            ++pos_;
            return fail("invalid length 1, expected struct StartParams with 2 elements", pos_);
        }
        if (peek() != ',') {
            return fail_at_peek(expected_comma_or_bracket);
        }
        ++pos_;
        skip_whitespace();
        if (at_end()) {
            return fail_at_peek(eof_value);
        }
        if (peek() == ']') {
            return fail_at_peek(trailing_comma);
        }
        if (!read_string_value(params.arg)) {
            return false;
        }
        // The record is complete; only the closing bracket may follow.
        skip_whitespace();
        if (at_end()) {
            return fail_at_peek(eof_list);
        }
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        if (peek() == ',') {
            ++pos_;
            skip_whitespace();
            return fail_at_peek(!at_end() && peek() == ']' ? trailing_comma : trailing_characters);
        }
        return fail_at_peek(trailing_characters);
    }

    // A value that must be a string: `path`, `arg`, or an element of the array form.
    bool read_string_value(std::string& out) {
        // Leading whitespace is skipped here, so callers may come straight from a ',' or ':'. A
        // non-string such as `5` fails as "invalid type: integer `5`, expected a string".
        skip_whitespace();
        if (at_end()) {
            return fail_at_peek(eof_value);
        }
        if (peek() != '"') {
            return reject_value(expecting_string);
        }
        ++pos_;
        return read_string(out);
    }

    // Reads the value that stands where `expected` belongs and fails with a description of it.
    // Numbers and strings are read strictly; arrays and objects are read like ignored values.
    bool reject_value(std::string_view expected) {
        // The offending value is consumed first so that the error index falls just after it, and a
        // malformed value reports its own syntax error instead of the type error. A byte that can
        // start no value fails as "expected value" at that byte.
        std::string found;
        switch (peek()) {
            case 'n':
            case 't':
            case 'f': {
                const Literal& literal = literal_starting_with(peek());
                if (!read_literal(literal)) {
                    return false;
                }
                found = literal.description;
                break;
            }
            case '"':
                ++pos_;
                // name_ serves as scratch space because the member name has already picked its
                // field by now.
                if (!read_string(name_)) {
                    return false;
                }
                found = "string " + quoted_for_message(name_);
                break;
            case '[':
                if (!skip_value()) {
                    return false;
                }
                found = "sequence";
                break;
            case '{':
                if (!skip_value()) {
                    return false;
                }
                found = "map";
                break;
            default:
                if (peek() != '-' && !is_digit(peek())) {
                    return fail_at_peek(expected_value);
                }
                if (!read_number(found)) {
                    return false;
                }
        }
        std::string message = "invalid type: ";
        message += found;
        message += ", expected ";
        message += expected;
        return fail(message, pos_);
    }

    // The rest of `null`, `true` or `false` after its first letter.
    // A literal whose first byte is at the current position.
    bool read_literal(const Literal& literal) {
        // pos_ stands on the first letter, which peek() has already matched.
        ++pos_;
        return read_ident(literal.rest);
    }

    bool read_ident(std::string_view rest) {
        for (const char expected : rest) {
            if (at_end()) {
                return fail(eof_value, pos_);
            }
            // pos_ has already moved past the mismatch, so `nulx` fails as "expected ident" at
            // index 4; running out, as in `nul`, gives "EOF while parsing a value".
            if (in_[pos_++] != expected) {
                return fail(expected_ident, pos_);
            }
        }
        return true;
    }

    // A number that stands for a field or the record: must fit a double; described as
    // "integer `N`" when it is an integer within 64 bits, "floating point `X`" otherwise.
    bool read_number(std::string& description) {
        // Applies the JSON number grammar: an optional '-', no leading zeros, at least one digit
        // after '.', and at least one exponent digit. The value is parsed only to check its range
        // and to describe it.
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) {
            ++pos_;
        }
        if (at_end()) {
            return fail(eof_value, pos_);
        }
        const char lead = in_[pos_++];
        if (lead == '0') {
            // "01" fails at the second digit, since a leading zero must stand alone.
            if (!at_end() && is_digit(peek())) {
                return fail_at_peek(invalid_number);
            }
        } else if (lead >= '1' && lead <= '9') {
            skip_digits();
        } else {
            return fail(invalid_number, pos_);
        }
        bool is_integer = true;
        if (!at_end() && peek() == '.') {
            is_integer = false;
            ++pos_;
            const std::size_t fraction_start = pos_;
            skip_digits();
            if (pos_ == fraction_start) {
                // "1." at the end of input is an EOF, while "1.x" is an invalid number.
                return fail_at_peek(at_end() ? eof_value : invalid_number);
            }
        }
        const std::size_t mantissa_end = pos_;
        const std::string_view mantissa = in_.substr(start, mantissa_end - start);
        // Only a nonzero mantissa can overflow, so 0e99999999999 still reads as zero.
        const bool nonzero = mantissa.find_first_of("123456789") != std::string_view::npos;
        std::int64_t exponent = 0;
        bool exponent_overflow = false;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_integer = false;
            ++pos_;
            bool exponent_negative = false;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                exponent_negative = peek() == '-';
                ++pos_;
            }
            if (at_end()) {
                return fail(eof_value, pos_);
            }
            const char first_digit = in_[pos_++];
            if (!is_digit(first_digit)) {
                return fail(invalid_number, pos_);
            }
            // Digits accumulate while the exponent stays within INT32_MAX (2147483647): once it
            // reaches 214748364, a further digit above 7 overflows. So "1e2147483648" fails as out
            // of range, while "1e-2147483648" skips its digits and sets exponent_overflow.
            constexpr std::int64_t exponent_max = std::numeric_limits<std::int32_t>::max();
            exponent = first_digit - '0';
            while (!at_end() && is_digit(peek())) {
                const int digit = in_[pos_++] - '0';
                if (exponent >= exponent_max / 10 &&
                    (exponent > exponent_max / 10 || digit > exponent_max % 10)) {
                    // An exponent beyond 32 bits: infinite unless the value is zero or tiny.
                    if (nonzero && !exponent_negative) {
                        return fail(number_out_of_range, pos_);
                    }
                    skip_digits();
                    exponent_overflow = true;
                    break;
                }
                exponent = exponent * 10 + digit;
            }
            if (exponent_negative) {
                exponent = -exponent;
            }
        }
        const std::string_view text = in_.substr(start, pos_ - start);

        // from_chars into a uint64 fails on 18446744073709551616, which then falls through and is
        // described as "floating point `1.8446744073709552e19`". Negative integers are accepted
        // down to -9223372036854775808.
        if (is_integer) {
            std::uint64_t magnitude = 0;
            const std::string_view digits = text.substr(negative ? 1 : 0);
            const auto parsed =
                std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (parsed.ec == std::errc{}) {
                constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
                if (!negative) {
                    description = "integer `" + std::to_string(magnitude) + "`";
                    return true;
                }
                // A written -0 is the floating-point negative zero, not an integer.
                if (magnitude != 0 && magnitude <= most_negative) {
                    description = "integer `-" + std::to_string(magnitude) + "`";
                    return true;
                }
            }
        }

        double value = 0;
        // from_chars accepts the leading '-' and either exponent letter, so the full text is
        // parsed as written.
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
        // The error code covers both overflow and underflow, and `value` is not written in either
        // case. A positive decimal magnitude means |x| >= 1 and so overflow: 1e400 gives 1 + 400 =
        // 401 and fails. 1e-400 gives -399 and becomes zero with its sign kept.
        if (parsed.ec == std::errc::result_out_of_range) {
            // Out of range either way; only a value too large for a double is an error.
            if (!exponent_overflow && decimal_magnitude(mantissa, exponent) > 0) {
                return fail(number_out_of_range, pos_);
            }
            value = negative ? -0.0 : 0.0;
        } else if (std::isinf(value)) {
            return fail(number_out_of_range, pos_);
        }
        description = "floating point `" + format_shortest_double(value) + "`";
        return true;
    }

    // The power of ten just above a nonzero number's leading digit: positive for |x| >= 1.
    static std::int64_t decimal_magnitude(std::string_view mantissa, std::int64_t exponent) {
        if (mantissa.front() == '-') {
            mantissa.remove_prefix(1);
        }
        // find returns npos when there is no point, and the min turns that into the mantissa's
        // length.
        const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
        if (mantissa.front() != '0') {
            return static_cast<std::int64_t>(point) + exponent;
        }
        const std::string_view fraction = mantissa.substr(std::min(point + 1, mantissa.size()));
        const std::size_t zeros = std::min(fraction.find_first_not_of('0'), fraction.size());
        return exponent - static_cast<std::int64_t>(zeros);
    }

    void skip_digits() {
        while (!at_end() && is_digit(peek())) {
            ++pos_;
        }
    }

    // A number inside an ignored value: only its form is checked.
    bool skip_number() {
        // Same grammar as read_number but with no range check, so 1e999999999999 is accepted
        // inside an ignored value. A cut-off number here is an invalid number, not an EOF. The
        // caller has already seen a '-' or a digit.
        if (peek() == '-') {
            ++pos_;
        }
        if (at_end()) {
            return fail(invalid_number, pos_);
        }
        const char lead = in_[pos_++];
        if (lead == '0') {
            if (!at_end() && is_digit(peek())) {
                return fail_at_peek(invalid_number);
            }
        } else if (lead >= '1' && lead <= '9') {
            skip_digits();
        } else {
            return fail(invalid_number, pos_);
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            const std::size_t fraction_start = pos_;
            skip_digits();
            if (pos_ == fraction_start) {
                return fail_at_peek(invalid_number);
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                ++pos_;
            }
            if (at_end()) {
                return fail(invalid_number, pos_);
            }
            if (!is_digit(in_[pos_++])) {
                return fail(invalid_number, pos_);
            }
            skip_digits();
        }
        return true;
    }

    // A strict string after its opening quote: escapes decoded into `out`, surrogate escapes
    // paired, and the result valid UTF-8.
    bool read_string(std::string& out) {
        // Plain bytes are copied a whole run at a time, and only escapes are handled one by one. A
        // raw control byte fails at once, at the byte after it. Escapes always yield valid UTF-8
        // because append_utf8 only receives scalar values, so the final check catches raw bytes: a
        // raw 0xFF fails as "invalid unicode code point" just past the closing quote.
        out.clear();
        for (;;) {
            const std::size_t run_start = pos_;
            while (!at_end() && !ends_plain_run(peek())) {
                ++pos_;
            }
            out.append(in_.substr(run_start, pos_ - run_start));
            if (at_end()) {
                return fail(eof_string, pos_);
            }
            const char c = in_[pos_++];
            if (c == '"') {
                // Bad bytes are reported once the whole string is known, past its closing quote.
                if (!is_valid_utf8(out)) {
                    return fail(invalid_code_point, pos_);
                }
                return true;
            }
            if (c != '\\') {
                return fail(control_character, pos_);
            }
            if (!read_escape(out)) {
                return false;
            }
        }
    }

    bool read_escape(std::string& out) {
        if (at_end()) {
            return fail(eof_string, pos_);
        }
        switch (in_[pos_++]) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                return read_unicode_escape(out);
            default:
                return fail(invalid_escape, pos_);
        }
    }

    // After "\u": one code unit, or a high and a low surrogate written as two escapes.
    bool read_unicode_escape(std::string& out) {
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) {
            return false;
        }
        if (is_low_surrogate(unit)) {
            return fail(lone_leading_surrogate, pos_);
        }
        if (!is_high_surrogate(unit)) {
            append_utf8(out, unit);
            return true;
        }
        for (const char expected : {'\\', 'u'}) {
            if (at_end()) {
                return fail(eof_string, pos_);
            }
            if (in_[pos_++] != expected) {
                return fail(unexpected_end_of_hex_escape, pos_);
            }
        }
        std::uint32_t low = 0;
        if (!read_hex4(low)) {
            return false;
        }
        if (!is_low_surrogate(low)) {
            return fail(lone_leading_surrogate, pos_);
        }
        append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
        return true;
    }

    bool read_hex4(std::uint32_t& unit) {
        // The check counts bytes only: with fewer than four left, whatever they are, the cursor
        // moves to the end and the error is an EOF in the string.
        if (in_.size() - pos_ < 4) {
            pos_ = in_.size();
            return fail(eof_string, pos_);
        }
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(in_[pos_++]);
            if (digit < 0) {
                // The index is just past the byte that is not a hex digit.
                return fail(invalid_escape, pos_);
            }
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // A string inside an ignored value, after its opening quote: escapes must be well-formed,
    // but the content need not be UTF-8 and surrogate escapes need no partner.
    bool skip_string() {
        for (;;) {
            while (!at_end() && !ends_plain_run(peek())) {
                ++pos_;
            }
            if (at_end()) {
                return fail(eof_string, pos_);
            }
            const char c = in_[pos_++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                return fail(control_character, pos_);
            }
            if (at_end()) {
                return fail(eof_string, pos_);
            }
            switch (in_[pos_++]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u': {
                    std::uint32_t unit = 0;
                    if (!read_hex4(unit)) {
                        return false;
                    }
                    break;
                }
                default:
                    return fail(invalid_escape, pos_);
            }
        }
    }

    // Reads one well-formed value of any type and depth without keeping it. The open arrays and
    // objects live in `open_`, one byte each, so depth costs heap bounded by the input, never
    // call stack.
    bool skip_value() {
        // Open containers are kept on an explicit stack. For [1,{"a":[]}]: '[' is pushed; after 1
        // the comma moves on; '{' is pushed and "a": consumed; the empty [] completes; then '}'
        // and ']' pop in turn, and true comes back with open_ empty.
        open_.clear();
        for (;;) {
            skip_whitespace();
            if (at_end()) {
                return fail_at_peek(eof_value);
            }
            const char c = peek();
            switch (c) {
                case 'n':
                case 't':
                case 'f':
                    if (!read_literal(literal_starting_with(c))) {
                        return false;
                    }
                    break;
                case '"':
                    ++pos_;
                    if (!skip_string()) {
                        return false;
                    }
                    break;
                case '[':
                case '{':
                    ++pos_;
                    skip_whitespace();
                    if (at_end()) {
                        return fail_at_peek(c == '[' ? eof_list : eof_object);
                    }
                    if (peek() == closing_of(c)) {
                        ++pos_;
                        break;  // an empty array or object is a complete value
                    }
                    open_.push_back(c);
                    if (c == '{' && !skip_member_name()) {
                        return false;
                    }
                    // For an object, the first member's name and colon were consumed just above,
                    // so the value comes next either way.
                    continue;  // the first element's value starts next
                default:
                    if (c != '-' && !is_digit(c)) {
                        return fail_at_peek(expected_value);
                    }
                    if (!skip_number()) {
                        return false;
                    }
            }
            // A value is complete: close the containers it completes, or move on to the next
            // element of the innermost one.
            for (;;) {
                if (open_.empty()) {
                    return true;
                }
                const char open = open_.back();
                skip_whitespace();
                if (at_end()) {
                    return fail_at_peek(open == '[' ? eof_list : eof_object);
                }
                if (peek() == closing_of(open)) {
                    ++pos_;
                    open_.pop_back();
                    continue;
                }
                if (peek() != ',') {
                    return fail_at_peek(open == '[' ? expected_comma_or_bracket
                                                    : expected_comma_or_brace);
                }
                ++pos_;
                skip_whitespace();
                // A closer right after a comma is a trailing comma, tested before the end of
                // input.
                if (!at_end() && peek() == closing_of(open)) {
                    return fail_at_peek(trailing_comma);
                }
                if (open == '{') {
                    // skip_member_name peeks without a bounds check, so the end is tested here.
                    // For an array, the end is caught by the outer loop as an EOF while parsing a
                    // value.
                    if (at_end()) {
                        return fail_at_peek(eof_object);
                    }
                    if (!skip_member_name()) {
                        return false;
                    }
                }
                break;
            }
        }
    }

    // A member name and its colon inside an ignored object; the next byte is not whitespace.
    bool skip_member_name() {
        // Requires that the caller has checked the end and skipped the whitespace before the name.
        if (peek() != '"') {
            return fail_at_peek(key_must_be_string);
        }
        ++pos_;
        if (!skip_string()) {
            return false;
        }
        skip_whitespace();
        if (at_end()) {
            return fail_at_peek(eof_object);
        }
        if (peek() != ':') {
            return fail_at_peek(expected_colon);
        }
        ++pos_;
        return true;
    }

    void skip_whitespace() {
        while (!at_end() && is_whitespace(peek())) {
            ++pos_;
        }
    }

    bool at_end() const { return pos_ == in_.size(); }
    // No bounds check: every call follows an !at_end() test or a caller's guarantee that a byte
    // remains.
    char peek() const { return in_[pos_]; }

    // Records the first failure and its index; always returns false so callers can return it.
    bool fail(std::string_view message, std::size_t index) {
        // Overwrites any earlier record; callers stop on the first false, so only one failure is
        // ever recorded.
        message_.assign(message);
        error_index_ = index;
        return false;
    }

    // A failure revealed by the byte at the current index (or by the end of the input).
    bool fail_at_peek(std::string_view message) {
        return fail(message, std::min(pos_ + 1, in_.size()));
    }

    JsonReadError error() const {
        const std::string_view before = in_.substr(0, error_index_);
        const std::size_t last_lf = before.rfind('\n');
        const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
        const auto lines = std::count(before.begin(), before.begin() + line_start, '\n');
        return JsonReadError{message_, 1 + static_cast<std::size_t>(lines),
                             error_index_ - line_start};
    }

    // Borrowed and never copied: the bytes must outlive the Reader, which read_start_params_json
    // ensures by using it within one expression.
    std::string_view in_;
    std::size_t pos_ = 0;
    std::string message_;
    // A byte offset from the start of the input; error() turns it into a line and a column.
    std::size_t error_index_ = 0;
    std::string name_;  // the member name being compared, reused across members
    // Holds one byte per container opened by skip_value, so nesting depth costs heap in proportion
    // to the input, never stack.
    std::string open_;  // "[" and "{" still open in the value being skipped
};

}  // namespace

// Each call uses a fresh Reader, so no state is carried between calls.
std::variant<StartParams, JsonReadError> read_start_params_json(std::string_view bytes) {
    return Reader(bytes).read();
}

}  // namespace service::hub
