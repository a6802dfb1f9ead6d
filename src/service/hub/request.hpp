// The protocol-neutral request that HTTP/1 and HTTP/2 hand to the route table. The routes never
// learn which protocol carried it; the body stays unread until a route asks for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace service::hub {

struct BodyRead {
    enum class Status { complete, too_large, failed };
    Status status = Status::complete;
    std::string bytes;  // the whole body when complete
    std::string error;  // the HTTP layer's description when failed
};

// The request body as the protocol delivers it.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // Reads the whole body. Stops as soon as more than `limit` bytes have arrived or are
    // announced, without reading the rest, and reports too_large.
    virtual boost::asio::awaitable<BodyRead> read_all(std::size_t limit) = 0;
};

struct Request {
    std::string_view method;  // the exact method token
    std::string_view target;  // the request target (HTTP/2: the :path pseudo-header)
    std::optional<std::string_view> content_type;  // the first Content-Type field, if any
    BodySource& body;
};

}  // namespace service::hub
