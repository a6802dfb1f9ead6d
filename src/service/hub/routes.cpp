// Matching compares the first path segment in place and builds no text; only a body rejection of
// `start` carries a text of its own. Each route either answers or leaves a rejection, and the
// rejections of all routes are merged in table order.
#include "service/hub/routes.hpp"

#include "service/hub/expected_digest.hpp"
#include "service/hub/log_ring.hpp"
#include "service/hub/rejection.hpp"
#include "service/hub/start_body.hpp"

#include <array>
#include <optional>
#include <utility>
#include <variant>

namespace service::hub {
namespace {

enum class RouteName { ping, start, stop, logs };

struct Route {
    RouteName name;
    std::string_view method;
    std::string_view segment;
};

constexpr std::array<Route, 4> route_table{{
    {RouteName::ping, "GET", "ping"},
    {RouteName::start, "POST", "start"},
    {RouteName::stop, "POST", "stop"},
    {RouteName::logs, "GET", "logs"},
}};

constexpr std::string_view wrong_method_text = "HTTP method not allowed";

// The path of a request target: origin-form as it stands, absolute-form
// ("http://127.0.0.1:47890/ping") without its scheme and authority.
std::string_view target_path(std::string_view target) {
    if (target.starts_with('/')) {
        return target;
    }
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) {
        return target;
    }
    const auto path_start = target.find_first_of("/?", scheme_end + 3);
    return path_start == std::string_view::npos ? std::string_view{} : target.substr(path_start);
}

// The text up to the first "/" after one optional leading "/", in the path before any "?".
// Compared byte for byte: no percent-decoding, no case folding, no normalisation.
std::string_view first_segment(std::string_view target) {
    std::string_view path = target_path(target);
    path = path.substr(0, path.find('?'));
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    return path.substr(0, path.find('/'));
}

Reply text_reply(std::string text) {
    return Reply{.body = std::move(text)};
}

}  // namespace

Rejection merge_rejections(Rejection earlier, Rejection later) {
    using Kind = Rejection::Kind;
    if (later.kind == Kind::path_mismatch) {
        return earlier;
    }
    if (earlier.kind == Kind::path_mismatch) {
        return later;
    }
    if (earlier.kind == Kind::wrong_method) {
        return later;
    }
    if (later.kind == Kind::wrong_method) {
        return earlier;
    }
    return later.status >= earlier.status ? later : earlier;
}

Reply rejection_reply(Rejection rejection) {
    switch (rejection.kind) {
        case Rejection::Kind::path_mismatch:
            return Reply{.status = 404, .content_type = {}, .body = std::string_view{}};
        case Rejection::Kind::wrong_method:
            return Reply{.status = 405, .body = wrong_method_text};
        default:
            return Reply{.status = rejection.status, .body = std::move(rejection.text)};
    }
}

RouteTable::RouteTable(RouteHandlers handlers) : handlers_{std::move(handlers)} {}

boost::asio::awaitable<Reply> RouteTable::respond(const Request& request) const {
    const std::string_view segment = first_segment(request.target);
    std::optional<Rejection> merged;
    auto reject = [&merged](Rejection rejection) {
        merged = merged ? merge_rejections(std::move(*merged), std::move(rejection))
                        : std::move(rejection);
    };

    for (const Route& route : route_table) {
        if (request.method != route.method) {
            reject({Rejection::Kind::wrong_method, 405, {}});
            continue;
        }
        if (segment != route.segment) {
            reject({Rejection::Kind::path_mismatch, 404, {}});
            continue;
        }
        switch (route.name) {
            case RouteName::ping:
                co_return Reply{.body = expected_digest};
            case RouteName::start: {
                auto decoded = co_await decode_start_params(request);
                if (auto* rejection = std::get_if<Rejection>(&decoded)) {
                    reject(std::move(*rejection));
                    continue;
                }
                co_return text_reply(
                    co_await handlers_.start(std::move(std::get<StartParams>(decoded))));
            }
            case RouteName::stop:
                co_return text_reply(co_await handlers_.stop());
            case RouteName::logs:
                co_return Reply{.content_type = text_plain, .body = read_logs()};
        }
    }
    // Every route rejected; the table holds both GET and POST routes, so `merged` is set.
    co_return rejection_reply(std::move(*merged));
}

}  // namespace service::hub
