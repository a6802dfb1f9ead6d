// Feeds arbitrary bytes to the media type check. Besides the sanitizers' checks it holds the
// check to its contract: letter case never changes the answer, and an accepted value names
// application/json.
#include "service/hub/media_type.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken media type invariant: %s\n", what);
        std::abort();
    }
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const bool accepted = service::hub::is_json_media_type(value);
    require(accepted == service::hub::is_json_media_type(ascii_upper(value)),
            "letter case does not change the answer");
    if (accepted) {
        const std::string upper = ascii_upper(value);
        require(upper.rfind("APPLICATION/JSON", 0) == 0,
                "an accepted value names application/json");
        require(upper.size() == 16 || upper[16] == ';', "parameters start with a semicolon");
    }
    return 0;
}
