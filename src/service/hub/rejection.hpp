// Why a route declined a request, and the reply that the rejection becomes when it is the one
// left after merging the rejections of every route.
#pragma once

#include "service/hub/reply.hpp"

#include <string>
#include <string_view>

namespace service::hub {

struct Rejection {
    enum class Kind {
        path_mismatch,   // 404, never the final answer of this table
        wrong_method,    // 405 "HTTP method not allowed"
        media_type,      // 415 "The request's content-type is not supported"
        body_read,       // 400 "Request body read error: ..."
        body_decode,     // 400 "Request body deserialize error: ..."
        body_too_large,  // 413, the start body's size limit
    };
    Kind kind;
    unsigned status;
    // The reply body. Empty for a path mismatch or a wrong method, whose replies are fixed, so
    // that matching a request never allocates.
    std::string text;
};

// The later route's rejection merged into the earlier one, by the table's precedence rules.
Rejection merge_rejections(Rejection earlier, Rejection later);

Reply rejection_reply(Rejection rejection);

}  // namespace service::hub
