// The reply the route table produces for every request; the HTTP layer adds date and
// content-length and writes it in its own protocol.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace service::hub {

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view text_plain = "text/plain";

struct Reply {
    unsigned status = 200;
    std::string_view content_type = text_plain_utf8;  // empty: no content-type header
    // A view for constant texts (the digest, fixed messages), an owned text otherwise.
    std::variant<std::string_view, std::string> body;

    std::string_view body_text() const {
        if (const auto* view = std::get_if<std::string_view>(&body)) {
            return *view;
        }
        return std::get<std::string>(body);
    }
};

}  // namespace service::hub
