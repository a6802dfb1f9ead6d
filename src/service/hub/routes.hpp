// The route table: GET ping, POST start, POST stop, GET logs, tried in that order. Every request
// gets exactly one reply: a route's text reply or the merged rejection of all routes.
#pragma once

#include "service/hub/reply.hpp"
#include "service/hub/request.hpp"
#include "service/hub/start_params.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace service::hub {

// The handlers behind `start` and `stop`. The service wires the real ones (which run their
// blocking work off the I/O threads); tests wire fakes.
struct RouteHandlers {
    std::function<boost::asio::awaitable<std::string>(StartParams)> start;
    std::function<boost::asio::awaitable<std::string>()> stop;
};

class RouteTable {
  public:
    explicit RouteTable(RouteHandlers handlers);

    boost::asio::awaitable<Reply> respond(const Request& request) const;

  private:
    RouteHandlers handlers_;
};

}  // namespace service::hub
