// The JSON reader of the `start` body. It turns a byte string into StartParams, or into an error
// whose message, line and column clients read, so their wording and positions are fixed:
//
// - Accepted forms: an object holding the string members "path" and "arg" once each, in any
//   order, other members read for well-formedness and ignored; or an array of exactly two
//   strings, path first. Whitespace (space, tab, LF, CR) may surround the document.
// - Member names and the strings that become values (or that stand for the whole record) must
//   decode to valid UTF-8 with paired surrogate escapes; strings inside ignored members need
//   only be well-formed JSON strings.
// - Positions count bytes: a syntax error points one past the byte that revealed it, an error
//   about content points just past what was consumed (the closing bracket for missing fields and
//   wrong lengths, the repeated name for a duplicate field, the offending value for a wrong
//   type). Line is one plus the LF bytes before that point's line; column is the number of bytes
//   from the line's start to the point.
//
// The reader never recurses: nesting of any depth in ignored values is tracked on an explicit
// stack whose size is bounded by the input, so a hostile body cannot exhaust the call stack.
#pragma once

#include "service/hub/start_params.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace service::hub {

struct JsonReadError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    bool operator==(const JsonReadError&) const = default;
};

std::variant<StartParams, JsonReadError> read_start_params_json(std::string_view bytes);

// How a number that is not a 64-bit integer appears in an error: the shortest decimal text that
// reads back as the same double, as plain decimal when the point falls within 16 digits of the
// first digit and no more than 4 zeros follow it (100.0, 1.5, 0.001), in exponent form otherwise
// (1e300, 1.5e-7); zero keeps its sign (0.0, -0.0).
std::string format_shortest_double(double value);

}  // namespace service::hub
