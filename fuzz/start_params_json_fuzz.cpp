// Feeds arbitrary bytes to the start body's JSON reader. Besides the sanitizers' checks it holds
// the reader to its contract: an error points inside the input, and a decoded record survives
// being written back as JSON (in both accepted forms) and read again unchanged.
#include "service/hub/start_params_json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

using service::hub::JsonReadError;
using service::hub::read_start_params_json;
using service::hub::StartParams;

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken reader invariant: %s\n", what);
        std::abort();
    }
}

// A JSON string for `text`, escaping what must be escaped and a few bytes that need not be.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || c == '/') {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

void require_same_record(const std::string& document, const StartParams& expected) {
    const auto again = read_start_params_json(document);
    require(std::holds_alternative<StartParams>(again), "a written record reads back");
    const auto& params = std::get<StartParams>(again);
    require(params.path == expected.path && params.arg == expected.arg,
            "a written record reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto result = read_start_params_json(input);
    if (const auto* error = std::get_if<JsonReadError>(&result)) {
        require(!error->message.empty(), "an error has a message");
        require(error->line >= 1, "lines count from one");
        require(error->column <= size, "an error points inside the input");
        return 0;
    }
    const auto& params = std::get<StartParams>(result);
    require_same_record("[" + json_string(params.path) + "," + json_string(params.arg) + "]",
                        params);
    require_same_record("{\"x\":[{}],\"arg\":" + json_string(params.arg) +
                            ",\"path\":" + json_string(params.path) + "}",
                        params);
    return 0;
}
