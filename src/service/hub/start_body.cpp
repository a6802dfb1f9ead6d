// Decoding of the `start` body; see start_body.hpp for the contract.
#include "service/hub/start_body.hpp"

#include "service/hub/media_type.hpp"
#include "service/hub/start_params_json.hpp"

#include <string>
#include <utility>

namespace service::hub {

// Three checks run in order, and the first one that fails becomes the rejection: content type,
// then reading, then decoding. A 415 therefore means that no byte of the body was read.
boost::asio::awaitable<std::variant<StartParams, Rejection>> decode_start_params(
    const Request& request) {
    // An absent content type counts as JSON; a present one is judged before the body is touched.
    if (request.content_type && !is_json_media_type(*request.content_type)) {
        co_return Rejection{Rejection::Kind::media_type, 415,
                            "The request's content-type is not supported"};
    }

    // read_all stops once more than start_body_limit bytes arrive or are announced.
    BodyRead body = co_await request.body.read_all(start_body_limit);
    switch (body.status) {
        case BodyRead::Status::complete:
            break;
        case BodyRead::Status::failed:
            co_return Rejection{Rejection::Kind::body_read, 400,
                                "Request body read error: " + body.error};
        case BodyRead::Status::too_large:
            // The limit appears in bytes, as "exceeds the limit of 1048576 bytes".
            co_return Rejection{
                Rejection::Kind::body_too_large, 413,
                "Request body exceeds the limit of " + std::to_string(start_body_limit) + " bytes"};
    }

    auto decoded = read_start_params_json(body.bytes);
    if (auto* error = std::get_if<JsonReadError>(&decoded)) {
        co_return Rejection{Rejection::Kind::body_decode, 400,
                            "Request body deserialize error: " + error->message + " at line " +
                                std::to_string(error->line) + " column " +
                                std::to_string(error->column)};
    }
    co_return std::move(std::get<StartParams>(decoded));
}

}  // namespace service::hub
