/*
 * Tests read_start_params_json, which turns a body into StartParams or a JsonReadError with a
 * message, line and column, and format_shortest_double, which prints a double. outcome flattens
 * either result into one string, so each case is just a body and its expected text, checked by
 * expect_outcomes. The groups cover: the two accepted forms (an object with path and arg members,
 * or a two-element array), escapes, syntax errors, content errors, line and column counting, how
 * wrong values are named, out-of-range numbers, UTF-8 and surrogate rules, deep nesting and double
 * formatting. Every message and position is fixed text, so changing a message, or the byte where
 * the reader stops, breaks these cases.
 */
#include "service/hub/start_params_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

namespace service::hub {
namespace {

using namespace std::string_literals;

// The decoded record, or the error as "message at line L column C", the way a client sees it.
std::string outcome(std::string_view body) {
    const auto result = read_start_params_json(body);
    // An error is rendered as message, line and column, the same shape the start route puts after
    // its deserialize prefix.
    if (const auto* error = std::get_if<JsonReadError>(&result)) {
        return error->message + " at line " + std::to_string(error->line) + " column " +
               std::to_string(error->column);
    }
    const auto& params = std::get<StartParams>(result);
    // The brackets make empty values and trailing blanks visible in a failure message.
    return "path=[" + params.path + "] arg=[" + params.arg + "]";
}

struct Case {
    std::string body;
    std::string expected;
};

// Each failure prints its body, so one bad case can be found among many in a list.
void expect_outcomes(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.body), c.expected) << "body: " << c.body;
    }
}

// Members may come in either order. Names that differ in case or carry a trailing blank are other
// members and are ignored. Whitespace of blank, tab, CR and LF is allowed around every token. Only
// path and arg must hold strings; other members need only be well-formed JSON.
TEST(StartParamsJson, AcceptsBothFormsAndIgnoresOtherMembers) {
    expect_outcomes({
        {R"({"path":"C:\\x.exe","arg":""})", R"(path=[C:\x.exe] arg=[])"},
        {R"({"arg":"b","path":"a"})", "path=[a] arg=[b]"},
        {R"(["a","b"])", "path=[a] arg=[b]"},
        {" \t\r\n[ \"a\" , \"b\" ]\n\r\t ", "path=[a] arg=[b]"},
        {"\n{ \"path\" : \"a\" ,\r\n \"arg\" : \"b\" }\n", "path=[a] arg=[b]"},
        {R"({"path":"","arg":""})", "path=[] arg=[]"},
        // Names are compared after their escapes are decoded.
        {R"({"p\u0061th":"a","\u0061\u0072\u0067":"b"})", "path=[a] arg=[b]"},
        // Other members may hold any well-formed JSON, before, between and after the fields.
        {R"({"path":"a","arg":"b","extra":[1,{"k":null}]})", "path=[a] arg=[b]"},
        {R"({"x":{},"path":"a","y":[],"arg":"b","z":[true,false,null,-0.5e+3,"s",{"n":{}}]})",
         "path=[a] arg=[b]"},
        {R"({"Path":1,"ARG":2,"path ":3,"path":"a","arg":"b"})", "path=[a] arg=[b]"},
        // Inside ignored members only the form of a number matters.
        {R"({"big":1e99999,"path":"a","arg":"b","long":123456789012345678901234567890})",
         "path=[a] arg=[b]"},
        // Strings inside ignored members need not be UTF-8 and may hold lone surrogates.
        {"{\"x\":\"\xff\xfe\\udc00\\ud800\",\"path\":\"a\",\"arg\":\"b\"}", "path=[a] arg=[b]"},
        {"{\"x\":{\"\xc0\x80\":\"\\ud800\\u0041\"},\"path\":\"a\",\"arg\":\"b\"}",
         "path=[a] arg=[b]"},
    });
}

TEST(StartParamsJson, DecodesEscapesAndUnicode) {
    // std::get throws if the body is refused, so each check below also requires a successful
    // decode.
    const auto decoded = [](std::string_view body) {
        return std::get<StartParams>(read_start_params_json(body));
    };
    // All eight short escapes, including the escaped slash, decode to their single characters.
    EXPECT_EQ(decoded(R"(["\"\\\/\b\f\n\r\t","x"])").path, "\"\\/\b\f\n\r\t");
    EXPECT_EQ(decoded(R"(["a\u0000b","\u00e9\u4e2d\ud83d\ude00\uDBFF\uDFFF"])").path, "a\0b"s);
    // The expected arg is the UTF-8 encoding of the escapes: 2, 3, 4 and 4 bytes, each escaped
    // surrogate pair becoming one four-byte sequence.
    EXPECT_EQ(decoded(R"(["a","\u00e9\u4e2d\ud83d\ude00\uDBFF\uDFFF"])").arg,
              "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
    // Raw UTF-8 and the DEL byte pass through unchanged.
    EXPECT_EQ(decoded("[\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\",\"\"]").path,
              "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f");
}

// Every fixed message, with its position.
TEST(StartParamsJson, ReportsSyntaxErrorsAtTheByteThatRevealsThem) {
    expect_outcomes({
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n\t", "EOF while parsing a value at line 2 column 1"},
        {R"(["a")", "EOF while parsing a list at line 1 column 4"},
        {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"path")", "EOF while parsing an object at line 1 column 7"},
        {R"({"path":"a")", "EOF while parsing an object at line 1 column 11"},
        {R"({"x":{"y":1)", "EOF while parsing an object at line 1 column 11"},
        {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        {R"({"path":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"({"path":"a\)", "EOF while parsing a string at line 1 column 11"},
        {R"({"path":"\u12)", "EOF while parsing a string at line 1 column 13"},
        {R"({"path":"\ud800)", "EOF while parsing a string at line 1 column 15"},
        {R"({"path":"\ud800\)", "EOF while parsing a string at line 1 column 16"},
        {R"({"x":"\u00)", "EOF while parsing a string at line 1 column 10"},
        {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
        {R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
        {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
        {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
        {R"({"x":{"y":1,)", "EOF while parsing an object at line 1 column 12"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {R"({"path" "a"})", "expected `:` at line 1 column 9"},
        {R"({"x":{"y" 1}})", "expected `:` at line 1 column 11"},
        {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":{"y":1 "z":2}})", "expected `,` or `}` at line 1 column 13"},
        {"nulL", "expected ident at line 1 column 4"},
        {R"({"path":tru})", "expected ident at line 1 column 12"},
        {R"({"x":[fals]})", "expected ident at line 1 column 11"},
        {"x", "expected value at line 1 column 1"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte-order mark
        {R"({"path":x})", "expected value at line 1 column 9"},
        {R"([,"a"])", "expected value at line 1 column 2"},
        {R"({"x":[1,,2]})", "expected value at line 1 column 9"},
        {R"({"x":'a'})", "expected value at line 1 column 6"},
        {R"({"path":"\x"})", "invalid escape at line 1 column 11"},
        {R"({"path":"\u12x4"})", "invalid escape at line 1 column 14"},
        {R"({"x":"\U0041"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\u004g"})", "invalid escape at line 1 column 12"},
        {"01", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {R"({"path":-})", "invalid number at line 1 column 10"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":1.})", "invalid number at line 1 column 8"},
        {R"({"x":1e+})", "invalid number at line 1 column 9"},
        {R"({"x":-})", "invalid number at line 1 column 7"},
        {R"({"x":+1})", "expected value at line 1 column 6"},
        {R"({"x":.5})", "expected value at line 1 column 6"},
        {"{\"path\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string "
         "at line 1 column 11"},
        {"{\"x\":\"\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {R"({"path":"a",1})", "key must be a string at line 1 column 13"},
        {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
        {R"({"x":{"a":1,2}})", "key must be a string at line 1 column 13"},
        {R"({"x":{]})", "key must be a string at line 1 column 7"},
        {R"({"path":"a","arg":"b",})", "trailing comma at line 1 column 23"},
        {R"(["a",])", "trailing comma at line 1 column 6"},
        {R"(["a","b",])", "trailing comma at line 1 column 10"},
        {R"(["a","b", ])", "trailing comma at line 1 column 11"},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
        {R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
        {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        {R"(["a","b",)", "trailing characters at line 1 column 9"},
        {R"(["a","b" x)", "trailing characters at line 1 column 10"},
        {R"(["a","b"]])", "trailing characters at line 1 column 10"},
        {R"({"path":"a","arg":"b"}{})", "trailing characters at line 1 column 23"},
    });
}

// Missing fields are reported only after the object closes, at its '}': "{}" gives column 2. A
// duplicate name is caught at its closing quote, column 18 for the second "path". A short array is
// reported at its ']', and a wrong type at the last byte of the value.
TEST(StartParamsJson, ReportsContentErrorsAfterWhatWasConsumed) {
    expect_outcomes({
        {"{}", "missing field `path` at line 1 column 2"},
        {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
        {R"({"arg":"b"})", "missing field `path` at line 1 column 11"},
        {R"({"path":"a" , "x":1 })", "missing field `arg` at line 1 column 21"},
        {R"({"path":"a","path":"b","arg":"c"})", "duplicate field `path` at line 1 column 18"},
        {R"({"arg":"a","path":"b","a\u0072g":"c"})", "duplicate field `arg` at line 1 column 32"},
        // The duplicate is refused before its value is looked at.
        {R"({"path":"a","path" : nonsense)", "duplicate field `path` at line 1 column 18"},
        {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
        {"[ ]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 3"},
        {R"(["a"])",
         "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
        {R"(["a" ])",
         "invalid length 1, expected struct StartParams with 2 elements at line 1 column 6"},
        {R"({"path":5,"arg":"b"})",
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"(["a",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
        {R"({"path":"a","arg":[1,"x",{}]})",
         "invalid type: sequence, expected a string at line 1 column 28"},
        {R"({"path":{"a":[1]} ,"arg":"b"})",
         "invalid type: map, expected a string at line 1 column 17"},
        {R"([[],"b"])", "invalid type: sequence, expected a string at line 1 column 3"},
        // The offending value is read first, so its own syntax errors come first.
        {R"({"path":[1,]})", "trailing comma at line 1 column 12"},
    });
}

// Lines count LF bytes only; columns count bytes from the start of the line.
TEST(StartParamsJson, CountsLinesAndColumnsInBytes) {
    expect_outcomes({
        {"{\n\"path\":5}", "invalid type: integer `5`, expected a string at line 2 column 8"},
        {"{\r\n\"path\":5}", "invalid type: integer `5`, expected a string at line 2 column 8"},
        {"{\"path\":\r5}", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"{\n\n\n  }", "missing field `path` at line 4 column 3"},
        {"{\n", "EOF while parsing an object at line 2 column 0"},
        {"[\"\xc3\xa9\xc3\xa9\"\n,\n\"b\"\n,\n1]", "trailing characters at line 5 column 1"},
        {"{\"path\":\"a\",\n\"arg\":\"b\"}\n\nx", "trailing characters at line 4 column 1"},
    });
}

// What an error calls the value it found, for a value in place of a field and of the record.
TEST(StartParamsJson, NamesTheUnexpectedValue) {
    // Integers that fit the unsigned or signed 64-bit range are named integers. Anything beyond,
    // or with a fraction, an exponent or a minus on zero, is named floating point in the shortest
    // round-trip form. Values below the smallest double round to signed zero, and a zero with a
    // huge exponent stays zero rather than failing.
    const Case scalars[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"0", "integer `0`"},
        {"-1", "integer `-1`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"18446744073709551616", "floating point `1.8446744073709552e19`"},
        {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
        {"-0", "floating point `-0.0`"},
        {"0.0", "floating point `0.0`"},
        {"-0.0", "floating point `-0.0`"},
        {"0e5", "floating point `0.0`"},
        {"1.5", "floating point `1.5`"},
        {"100.0", "floating point `100.0`"},
        {"1E2", "floating point `100.0`"},
        {"-123.456", "floating point `-123.456`"},
        {"1e15", "floating point `1000000000000000.0`"},
        {"1e16", "floating point `1e16`"},
        {"1.5e300", "floating point `1.5e300`"},
        {"1e300", "floating point `1e300`"},
        {"0.001", "floating point `0.001`"},
        {"0.00001", "floating point `0.00001`"},
        {"0.000001", "floating point `1e-6`"},
        {"1.5e-7", "floating point `1.5e-7`"},
        {"0.1e1", "floating point `1.0`"},
        {"9007199254740993.0", "floating point `9007199254740992.0`"},
        {"1.7976931348623157e308", "floating point `1.7976931348623157e308`"},
        {"5e-324", "floating point `5e-324`"},
        {"2e-324", "floating point `0.0`"},  // below the smallest double: rounds to zero
        {"-1e-400", "floating point `-0.0`"},
        {"1e-99999999999", "floating point `0.0`"},
        {"0e99999999999", "floating point `0.0`"},
    };
    // As the whole body, the error column is the scalar's length, the column of its last byte.
    for (const auto& c : scalars) {
        EXPECT_EQ(outcome(c.body), "invalid type: " + c.expected +
                                       ", expected struct StartParams at line 1 column " +
                                       std::to_string(c.body.size()));
        // As the path value, the column is 8 plus its length, because {"path": takes 8 bytes
        // before the value starts.
        EXPECT_EQ(outcome("{\"path\":" + c.body + "}"),
                  "invalid type: " + c.expected + ", expected a string at line 1 column " +
                      std::to_string(8 + c.body.size()));
    }
    // A string only ever stands wrongly for the whole record.
    expect_outcomes({
        {R"("x")", R"(invalid type: string "x", expected struct StartParams at line 1 column 3)"},
        {R"( "a\"b\\c/" )",
         R"(invalid type: string "a\"b\\c/", expected struct StartParams at line 1 column 11)"},
        {R"("\u0000\t\n\r\u0001\u001f\u007f\u0085 \u00e9'")",
         R"(invalid type: string "\0\t\n\r\u{1}\u{1f}\u{7f}\u{85} )"
         "\xc3\xa9"
         R"(')"
         R"(", expected struct StartParams at line 1 column 46)"},
    });
}

TEST(StartParamsJson, RefusesNumbersBeyondADoubleWhereTheyStandForAValue) {
    // 400 nines exceed the largest double, so as a value they are out of range just like an
    // exponent that is too large.
    const std::string digits400(400, '9');
    // The error is at the number's last byte, whether the number is the record, a field or an
    // array element. The last case shows that inside ignored members the same numbers are
    // accepted.
    expect_outcomes({
        {"1e309", "number out of range at line 1 column 5"},
        {"-1.8e308", "number out of range at line 1 column 8"},
        {"1.7976931348623159e308", "number out of range at line 1 column 22"},
        {digits400, "number out of range at line 1 column 400"},
        {R"({"path":1e400})", "number out of range at line 1 column 13"},
        {R"(["a",-1e400])", "number out of range at line 1 column 11"},
        // An exponent too large for 32 bits is refused at the digit that overflows it.
        {"1e99999999999", "number out of range at line 1 column 12"},
        {R"({"x":1e400,"y":-)" + digits400 + R"(,"path":"a","arg":"b"})", "path=[a] arg=[b]"},
    });
}

TEST(StartParamsJson, RequiresUtf8AndPairedSurrogatesInNamesAndValues) {
    expect_outcomes({
        // Bad bytes are reported past the closing quote of their string.
        {"{\"path\":\"\xff\",\"arg\":\"b\"}", "invalid unicode code point at line 1 column 11"},
        {"[\"a\",\"x\xc0\x80y\"]", "invalid unicode code point at line 1 column 11"},   // overlong
        {"[\"\xed\xa0\x80\",\"b\"]", "invalid unicode code point at line 1 column 6"},  // surrogate
        {"[\"\xf4\x90\x80\x80\",\"b\"]",
         "invalid unicode code point at line 1 column 7"},                          // > U+10FFFF
        {"[\"\xe2\x82\",\"b\"]", "invalid unicode code point at line 1 column 5"},  // truncated
        {"[\"\x80\",\"b\"]", "invalid unicode code point at line 1 column 4"},      // stray byte
        {"[\"\xc3\\u00a9\",\"b\"]", "invalid unicode code point at line 1 column 10"},
        {"{\"\xff\":1,\"path\":\"a\",\"arg\":\"b\"}",
         "invalid unicode code point at line 1 column 4"},  // member names too
        {"\"\xfe\"", "invalid unicode code point at line 1 column 3"},
        // A syntax error later in the same string comes first.
        {"{\"path\":\"\xff\\q\"}", "invalid escape at line 1 column 12"},
        {R"(["\udc00","b"])", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"(["\ud800\u0041","b"])", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"(["\ud800\ud800","b"])", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"(["\ud800","b"])", "unexpected end of hex escape at line 1 column 9"},
        {R"(["\ud800x","b"])", "unexpected end of hex escape at line 1 column 9"},
        {R"(["\ud800\n","b"])", "unexpected end of hex escape at line 1 column 10"},
        {R"({"\udfff":1})", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        // Ignored strings still need well-formed escapes and no raw control characters.
        {R"({"x":"\q","path":"a","arg":"b"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\uZZZZ","path":"a","arg":"b"})", "invalid escape at line 1 column 9"},
        {"{\"x\":\"\xff\n\",\"path\":\"a\",\"arg\":\"b\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    });
}

// Nesting of any depth costs no call stack: a megabyte of brackets gets its proper message.
TEST(StartParamsJson, HandlesDeepNestingWithoutRecursion) {
    // 2^20 brackets, one megabyte of input.
    const std::size_t depth = std::size_t{1} << 20;
    const std::string open_arrays(depth, '[');
    const std::string open_objects(depth, '{');
    std::string nested_objects;
    // 100000 objects nested through member "a", closed with a value and as many braces, to check
    // that deep objects are skipped as well as arrays.
    for (int i = 0; i < 100000; ++i) {
        nested_objects += "{\"a\":";
    }
    nested_objects += "1" + std::string(100000, '}');
    // A balanced run of depth/2 arrays, well formed, used both as an ignored member and as the
    // path.
    const std::string deep_value = std::string(depth / 2, '[') + std::string(depth / 2, ']');

    // An unclosed run of '[' reaches EOF at column depth, while a run of '{' fails at its second
    // byte, since an object key must be a string. As the path, the balanced run is named a
    // sequence at its last ']', column depth + 1.
    expect_outcomes({
        {open_arrays, "EOF while parsing a list at line 1 column " + std::to_string(depth)},
        {open_objects, "key must be a string at line 1 column 2"},
        {"{\"x\":" + open_arrays,
         "EOF while parsing a list at line 1 column " + std::to_string(depth + 5)},
        {"{\"path\":" + open_arrays + "}",
         "expected value at line 1 column " + std::to_string(depth + 9)},
        {R"({"path":"a","arg":"b","x":)" + deep_value + "}", "path=[a] arg=[b]"},
        {R"({"path":"a","arg":"b","x":)" + nested_objects + "}", "path=[a] arg=[b]"},
        {"[" + deep_value + ",\"b\"]",
         "invalid type: sequence, expected a string at line 1 column " + std::to_string(depth + 1)},
    });
}

// Whole numbers below 1e16 print in fixed form with ".0"; from 1e16 up they use an exponent. Small
// values stay fixed down to 0.00001, and 1e-6 and below use an exponent. Each uses the fewest
// digits that read back as the same double, which is why the 17-digit case keeps all its digits.
TEST(StartParamsJson, FormatsShortestRoundTripDoubles) {
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {0.001, "0.001"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {123456789.125, "123456789.125"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {12345678901234568.0, "1.2345678901234568e16"},
        {1e300, "1e300"},
        {1.5e300, "1.5e300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
    };
    for (const auto& [value, text] : cases) {
        // The text must match exactly, including the ".0" on whole numbers and the "-0.0" for
        // negative zero.
        EXPECT_EQ(format_shortest_double(value), text);
    }
}

}  // namespace
}  // namespace service::hub
