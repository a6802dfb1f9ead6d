// The server side of one HTTP/2 connection, bytes in and bytes out: it never touches a socket, so
// the connection glue and the tests drive it alike. Each request stream is handed to the route
// table in a task of its own on the session's executor, so a slow route never holds up another
// stream or the connection. Memory stays bounded whatever the peer does: streams, buffered request
// bodies, replies waiting for the peer's window and queued control frames all have internal
// limits (http2_limits.hpp) that are never announced.
//
// Not thread-safe: every call, and every task the session starts, runs on one executor that
// serialises them (the connection's strand).
#pragma once

#include "service/hub/routes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct nghttp2_session;

namespace service::hub {

class Http2Session {
  public:
    // Queues the server's SETTINGS and connection WINDOW_UPDATE at once. `routes` must outlive
    // the session.
    Http2Session(boost::asio::any_io_executor executor, const RouteTable& routes);
    // Every task must have finished (see tasks_finished).
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Bytes from the peer, starting with the client connection preface.
    void receive(std::string_view bytes);
    // The peer sends nothing more (end of stream or a read error).
    void peer_closed();

    // Appends frames to `out` until it holds at least `limit` bytes or nothing is left to send.
    void produce(std::string& out, std::size_t limit);
    // Whether produce would add something now.
    bool has_output() const;
    // Whether more bytes from the peer are wanted; once false, the session ignores them.
    bool wants_read() const;
    // Nothing more will ever be produced: the connection can be closed once its output is out.
    bool finished() const;

    // Called whenever something other than `receive` (a finished task, a read body) may have
    // made new output; the glue wakes its writer.
    void set_output_listener(std::function<void()> listener) {
        output_listener_ = std::move(listener);
    }

    // Completes once no stream task is running any more.
    boost::asio::awaitable<void> tasks_finished();

  private:
    struct Stream;
    class Body;
    struct Callbacks;
    friend struct Callbacks;

    void feed(std::string_view bytes);
    void fail(int library_error);
    std::optional<std::uint32_t> late_frame_error(std::uint8_t type, std::int32_t stream_id) const;
    void remember_closed(std::int32_t stream_id, bool peer_ended);

    Stream* find(std::int32_t stream_id) const;
    void start_task(std::shared_ptr<Stream> stream);
    boost::asio::awaitable<void> serve(std::shared_ptr<Stream> stream);
    void finish_task(Stream& stream);
    void submit_reply(Stream& stream, Reply reply);
    void reset(Stream& stream, std::uint32_t error_code);
    void refuse(Stream& stream);
    void forget_fields(Stream& stream);

    boost::asio::awaitable<BodyRead> read_body(std::shared_ptr<Stream> stream, std::size_t limit);
    void claim_body(Stream& stream, std::size_t limit);
    void drop_body(Stream& stream);
    void end_body(Stream& stream, std::string error);
    void give_back_stream_window(Stream& stream);
    void give_back_connection_window();
    void wake(Stream& stream);
    void notify_output();

    boost::asio::any_io_executor executor_;
    const RouteTable& routes_;
    nghttp2_session* session_ = nullptr;
    std::function<void()> output_listener_;

    // Streams nghttp2 has open and that are ours (refused streams have no entry).
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::size_t active_streams_ = 0;  // open, or still served by a task
    std::size_t running_tasks_ = 0;
    std::size_t error_resets_ = 0;
    std::size_t pending_reply_bytes_ = 0;
    std::size_t unclaimed_body_bytes_ = 0;
    std::size_t claimed_body_bytes_ = 0;
    std::size_t kept_field_bytes_ = 0;
    std::size_t connection_window_owed_ = 0;
    std::int32_t highest_stream_id_ = 0;      // the newest stream the peer opened
    std::int32_t last_served_stream_id_ = 0;  // the newest stream handed to a route
    // Wakes tasks that wait for room for their reply, and tasks_finished.
    boost::asio::steady_timer changed_;

    // The most recently closed streams, oldest first, and whether the peer had ended or reset
    // each one before it closed: DATA or HEADERS that still arrive for such a stream are a
    // connection error of type STREAM_CLOSED.
    std::deque<std::int32_t> closed_order_;
    std::unordered_map<std::int32_t, bool> recently_closed_;

    // Where the incoming byte stream is cut into frames.
    std::size_t preface_left_;
    std::size_t payload_left_ = 0;
    std::size_t header_filled_ = 0;
    unsigned char header_[9] = {};

    // Output made outside produce: the opening frames, and after a fatal library error (when the
    // library may no longer be used) a GOAWAY of our own making as the last thing sent.
    std::string queued_;
    bool fatal_ = false;
    bool peer_closed_ = false;
};

}  // namespace service::hub
