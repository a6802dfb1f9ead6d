// nghttp2 does the protocol: framing, HPACK, stream states, flow-control accounting and the HTTP
// messaging rules (pseudo-headers, connection-specific fields, content-length), which stay
// enforced. This file adds what the library leaves to its user: the routes, the request bodies and
// replies, and the limits that keep a misbehaving peer from costing unbounded memory or work.
//
// Flow control is manual. Body bytes no route has asked for yet keep the stream's window closed
// and count against a per-connection budget, beyond which the connection window is not given back
// either. A body that a route reads gets both windows back as it arrives, up to the route's limit
// and a per-connection total. So what a peer can make the server buffer stays bounded however
// many streams it opens.
#include "service/hub/http2_session.hpp"

#include "service/hub/fatal.hpp"
#include "service/hub/http2_limits.hpp"
#include "service/hub/http_date.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

namespace service::hub {
namespace {

namespace asio = boost::asio;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t client_preface_size = 24;
constexpr std::size_t frame_header_size = 9;
// Streams the peer ended or reset, remembered after they close so that late frames on them are
// recognised as errors; older ones are forgotten, and frames on them are ignored.
constexpr std::size_t closed_streams_remembered = 1'024;

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A header field for the library, which copies name and value when it takes the field.
nghttp2_nv header_field(std::string_view name, std::string_view value) {
    return nghttp2_nv{
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
        name.size(),
        value.size(),
        NGHTTP2_NV_FLAG_NONE,
    };
}

// A GOAWAY frame written without the library, for when it can no longer be used.
std::string goaway_frame(std::int32_t last_stream_id, std::uint32_t error_code) {
    std::string frame(frame_header_size + 8, '\0');
    frame[2] = 8;  // payload length
    frame[3] = static_cast<char>(NGHTTP2_GOAWAY);
    const auto put32 = [&frame](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            frame[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
        }
    };
    put32(frame_header_size, static_cast<std::uint32_t>(last_stream_id) & 0x7fff'ffff);
    put32(frame_header_size + 4, error_code);
    return frame;
}

std::uint32_t goaway_code_for(int library_error) {
    switch (library_error) {
        case NGHTTP2_ERR_FLOODED:
        case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
            return NGHTTP2_ENHANCE_YOUR_CALM;
        case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
            return NGHTTP2_PROTOCOL_ERROR;
        default:
            return NGHTTP2_INTERNAL_ERROR;
    }
}

// Callbacks run inside the library's C code, which an exception must never cross. Running out of
// memory is fatal anyway, so it ends the process here, with the usual report.
template <class Callback>
int guarded(Callback&& callback) noexcept {
    try {
        return callback();
    } catch (const std::exception& error) {
        fatal_fault(error.what());
    }
}

template <class T>
void require(T* allocated) {
    if (allocated == nullptr) {
        fatal_fault("out of memory creating an HTTP/2 session");
    }
}

}  // namespace

enum class BodyState {
    unclaimed,  // no route has asked for it yet
    reading,    // a route reads it, up to its limit
    dropped,    // read to its end, too large, or not wanted: what still arrives is dropped
};

struct Http2Session::Stream {
    explicit Stream(std::int32_t stream_id) : id{stream_id} {}

    const std::int32_t id;
    std::string method;
    std::string path;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
    std::size_t header_list_size = 0;
    bool head_request = false;
    bool expects_continue = false;
    // Refused after its head began (too many kept fields): it gets no task.
    bool refused = false;
    // The peer sent END_STREAM or RST_STREAM: any later DATA or HEADERS from it is an error.
    bool peer_ended = false;

    BodyState body_state = BodyState::unclaimed;
    std::string body;
    std::size_t body_limit = 0;
    bool body_too_large = false;
    bool body_complete = false;
    std::optional<std::string> body_error;
    // Received bytes the stream's window has not been given back for.
    std::size_t stream_window_owed = 0;
    std::optional<asio::steady_timer> body_changed;

    Reply reply;
    std::string_view reply_left;  // the part of the reply body not yet handed to the library
    bool open = true;             // the library still has the stream
    bool dispatched = false;      // handed to a task, and counted as active until closed and done
    bool task_running = false;
    bool reset_by_us = false;  // reset for a fault of the server, not of the peer
};

// The body of one stream as the route table reads it.
class Http2Session::Body final : public BodySource {
  public:
    Body(Http2Session& session, std::shared_ptr<Stream> stream)
        : session_{session}, stream_{std::move(stream)} {}

    asio::awaitable<BodyRead> read_all(std::size_t limit) override {
        return session_.read_body(stream_, limit);
    }

  private:
    Http2Session& session_;
    std::shared_ptr<Stream> stream_;
};

struct Http2Session::Callbacks {
    static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        return guarded([&]() -> int {
            if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
                return 0;
            }
            Http2Session& s = self(user_data);
            const std::int32_t id = frame->hd.stream_id;
            s.highest_stream_id_ = std::max(s.highest_stream_id_, id);
            s.streams_.emplace(id, std::make_shared<Stream>(id));
            return 0;
        });
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user_data) {
        return guarded([&]() -> int {
            Stream* stream = self(user_data).find(frame->hd.stream_id);
            if (stream == nullptr) {
                return 0;
            }
            // Counted as the header list size is defined, so a small block that expands through the
            // compression table (an HPACK bomb) stops here instead of being decoded without end.
            stream->header_list_size += name_size + value_size + 32;
            if (stream->header_list_size > http2_max_header_list) {
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the library resets the stream
            }
            if (frame->headers.cat != NGHTTP2_HCAT_REQUEST || stream->refused) {
                return 0;  // trailer fields are not used
            }
            const std::string_view field = as_text(name, name_size);
            const std::string_view text = as_text(value, value_size);
            std::string* kept = nullptr;
            if (field == ":method") {
                kept = &stream->method;
            } else if (field == ":path") {
                kept = &stream->path;
            } else if (field == "content-type") {
                if (!stream->content_type) {
                    kept = &stream->content_type.emplace();
                }
            } else if (field == "content-length") {
                // The library has checked that it is a number and that it is given once.
                std::uint64_t length = 0;
                std::from_chars(text.data(), text.data() + text.size(), length);
                stream->content_length = length;
            } else if (field == "expect") {
                stream->expects_continue = boost::beast::iequals(text, "100-continue");
            }
            if (kept != nullptr) {
                Http2Session& s = self(user_data);
                s.kept_field_bytes_ -= kept->size();
                kept->clear();
                if (s.kept_field_bytes_ + text.size() > http2_max_kept_field_bytes) {
                    s.refuse(*stream);
                } else {
                    s.kept_field_bytes_ += text.size();
                    *kept = text;
                }
            }
            return 0;
        });
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        return guarded([&]() -> int {
            Http2Session& s = self(user_data);
            const auto found = s.streams_.find(frame->hd.stream_id);
            if (found == s.streams_.end()) {
                return 0;
            }
            Stream& stream = *found->second;
            const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
            switch (frame->hd.type) {
                case NGHTTP2_HEADERS:
                case NGHTTP2_DATA:
                    if (end_stream) {
                        stream.peer_ended = true;
                        stream.body_complete = true;
                        s.wake(stream);
                    }
                    // The whole request head is in: the route may start while the body arrives.
                    // Streams are counted from here, so that those the library resets for a bad
                    // head never take room from good ones.
                    if (frame->hd.type == NGHTTP2_HEADERS &&
                        frame->headers.cat == NGHTTP2_HCAT_REQUEST && !stream.refused) {
                        if (s.active_streams_ >= http2_max_active_streams) {
                            s.refuse(stream);
                        } else {
                            stream.head_request = stream.method == "HEAD";
                            ++s.active_streams_;
                            s.start_task(found->second);
                        }
                    }
                    break;
                case NGHTTP2_RST_STREAM:
                    stream.peer_ended = true;
                    break;
                default:
                    break;
            }
            return 0;
        });
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t size, void* user_data) {
        return guarded([&]() -> int {
            Http2Session& s = self(user_data);
            Stream* stream = s.find(stream_id);
            if (stream == nullptr || stream->body_state == BodyState::dropped ||
                stream->body_too_large) {
                nghttp2_session_consume(session, stream_id, size);
                return 0;
            }
            if (stream->body_state == BodyState::reading) {
                // The reader's limit bounds what one stream keeps, so both windows are given back
                // at once.
                nghttp2_session_consume(session, stream_id, size);
                if (stream->body.size() + size > stream->body_limit) {
                    stream->body_too_large = true;
                    s.drop_body(*stream);
                } else if (s.claimed_body_bytes_ + size > http2_max_claimed_body_bytes) {
                    s.refuse(*stream);
                } else {
                    stream->body.append(as_text(data, size));
                    s.claimed_body_bytes_ += size;
                }
                s.wake(*stream);
                return 0;
            }
            stream->body.append(as_text(data, size));
            stream->stream_window_owed += size;
            s.unclaimed_body_bytes_ += size;
            if (s.unclaimed_body_bytes_ <= http2_max_unclaimed_body_bytes) {
                nghttp2_session_consume_connection(session, size);
            } else {
                s.connection_window_owed_ += size;
            }
            return 0;
        });
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                               void* user_data) {
        return guarded([&]() -> int {
            Http2Session& s = self(user_data);
            const auto found = s.streams_.find(stream_id);
            s.remember_closed(stream_id, found != s.streams_.end() && found->second->peer_ended);
            if (found == s.streams_.end()) {
                return 0;
            }
            const std::shared_ptr<Stream> stream = std::move(found->second);
            s.streams_.erase(found);
            stream->open = false;
            if (!stream->body_complete) {
                s.end_body(*stream, std::string{"stream closed before the request body ended: "} +
                                        nghttp2_http2_strerror(error_code));
            } else if (!stream->task_running) {
                s.drop_body(*stream);
            }
            s.pending_reply_bytes_ -= stream->reply_left.size();
            stream->reply_left = {};
            if (!stream->task_running) {
                s.forget_fields(*stream);  // a running task's request still refers to them
                if (stream->dispatched) {
                    --s.active_streams_;
                }
            }
            s.changed_.cancel();
            return 0;
        });
    }

    static int before_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
        if (frame->hd.type != NGHTTP2_RST_STREAM) {
            return 0;
        }
        switch (frame->rst_stream.error_code) {
            case NGHTTP2_NO_ERROR:
            case NGHTTP2_CANCEL:
            case NGHTTP2_REFUSED_STREAM:
                return 0;  // not a reaction to a protocol error of the peer
            default:
                break;
        }
        Http2Session& s = self(user_data);
        if (const Stream* stream = s.find(frame->hd.stream_id); stream && stream->reset_by_us) {
            return 0;
        }
        if (s.error_resets_ < http2_max_error_resets) {
            ++s.error_resets_;
            return 0;
        }
        // One error too many: the connection ends instead of this stream.
        nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CANCEL;
    }

    static ssize_t read_reply(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                              std::size_t length, std::uint32_t* data_flags,
                              nghttp2_data_source* source, void* user_data) {
        Http2Session& s = self(user_data);
        Stream& stream = *static_cast<Stream*>(source->ptr);
        const std::size_t n = std::min(length, stream.reply_left.size());
        std::memcpy(buffer, stream.reply_left.data(), n);
        stream.reply_left.remove_prefix(n);
        s.pending_reply_bytes_ -= n;
        if (stream.reply_left.empty()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        s.changed_.cancel();
        return static_cast<ssize_t>(n);
    }
};

Http2Session::Http2Session(asio::any_io_executor executor, const RouteTable& routes)
    : executor_{std::move(executor)},
      routes_{routes},
      changed_{executor_, asio::steady_timer::time_point::max()},
      preface_left_{client_preface_size} {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    require(callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_before_frame_send_callback(callbacks,
                                                             Callbacks::before_frame_send);

    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    require(option);
    // Windows are given back as routes take the bytes, not as they arrive.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // With no concurrency limit announced the library would keep every closed stream for the
    // priority tree; closed streams are remembered here instead, in bounded number.
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_option_set_max_outbound_ack(option, http2_max_outbound_acks);
    nghttp2_option_set_max_settings(option, http2_max_settings_entries);
    nghttp2_option_set_max_continuations(option, http2_max_continuations);
    nghttp2_option_set_stream_reset_rate_limit(option, http2_peer_reset_burst,
                                               http2_peer_reset_rate);
    const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) {
        fatal_fault("out of memory creating an HTTP/2 session");
    }

    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, http2_initial_window},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, http2_max_frame_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, http2_max_header_list},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(http2_connection_window));
    // Serialised now, so that they go out ahead of anything the peer's first frames cause.
    std::string opening;
    produce(opening, SIZE_MAX);
    queued_ = std::move(opening);
}

Http2Session::~Http2Session() {
    nghttp2_session_del(session_);
}

void Http2Session::receive(std::string_view bytes) {
    // The input is handed over one frame at a time, so each frame is checked against the streams
    // as they are when the library reaches it.
    while (!bytes.empty() && !fatal_) {
        std::size_t take = 0;
        if (preface_left_ > 0) {
            take = std::min(preface_left_, bytes.size());
            preface_left_ -= take;
        } else if (payload_left_ > 0) {
            take = std::min(payload_left_, bytes.size());
            payload_left_ -= take;
        } else {
            take = std::min(frame_header_size - header_filled_, bytes.size());
            std::memcpy(header_ + header_filled_, bytes.data(), take);
            header_filled_ += take;
            if (header_filled_ == frame_header_size) {
                header_filled_ = 0;
                payload_left_ = std::size_t{header_[0]} << 16 | std::size_t{header_[1]} << 8 |
                                std::size_t{header_[2]};
                const std::uint8_t type = header_[3];
                const std::int32_t stream_id = static_cast<std::int32_t>(
                    (std::uint32_t{header_[5]} << 24 | std::uint32_t{header_[6]} << 16 |
                     std::uint32_t{header_[7]} << 8 | std::uint32_t{header_[8]}) &
                    0x7fff'ffff);
                if (const auto error = late_frame_error(type, stream_id)) {
                    nghttp2_session_terminate_session(session_, *error);
                    return;
                }
            }
        }
        feed(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
}

void Http2Session::feed(std::string_view bytes) {
    const auto processed = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (processed < 0) {
        fail(static_cast<int>(processed));
    }
}

void Http2Session::fail(int library_error) {
    if (fatal_) {
        return;
    }
    fatal_ = true;
    queued_ += goaway_frame(last_served_stream_id_, goaway_code_for(library_error));
    for (auto& [id, stream] : streams_) {
        stream->open = false;
        end_body(*stream, "the connection failed before the request body ended");
    }
    streams_.clear();
    changed_.cancel();
}

void Http2Session::peer_closed() {
    peer_closed_ = true;
    for (auto& [id, stream] : streams_) {
        end_body(*stream, "the connection closed before the request body ended");
    }
    notify_output();
}

void Http2Session::produce(std::string& out, std::size_t limit) {
    out += queued_;
    queued_.clear();
    while (!fatal_ && out.size() < limit) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            fail(static_cast<int>(n));
            out += queued_;
            queued_.clear();
            return;
        }
        if (n == 0) {
            return;
        }
        out.append(as_text(data, static_cast<std::size_t>(n)));
    }
}

bool Http2Session::has_output() const {
    return !queued_.empty() || (!fatal_ && nghttp2_session_want_write(session_) != 0);
}

bool Http2Session::wants_read() const {
    return !fatal_ && !peer_closed_ && nghttp2_session_want_read(session_) != 0;
}

bool Http2Session::finished() const {
    if (!queued_.empty()) {
        return false;
    }
    if (fatal_) {
        return true;
    }
    const bool want_write = nghttp2_session_want_write(session_) != 0;
    if (!want_write && nghttp2_session_want_read(session_) == 0) {
        return true;
    }
    // A reply that waits for a window the peer can no longer open will never be sent.
    return peer_closed_ && running_tasks_ == 0 && !want_write;
}

asio::awaitable<void> Http2Session::tasks_finished() {
    while (running_tasks_ > 0) {
        co_await changed_.async_wait(as_result);
    }
}

std::optional<std::uint32_t> Http2Session::late_frame_error(std::uint8_t type,
                                                            std::int32_t stream_id) const {
    // Only peer-initiated streams below the newest one, which the library no longer has: it
    // forgets closed streams (see the constructor) and would ignore these frames silently.
    if ((type != NGHTTP2_DATA && type != NGHTTP2_HEADERS) || stream_id % 2 == 0 ||
        stream_id > highest_stream_id_ || nghttp2_session_find_stream(session_, stream_id)) {
        return std::nullopt;
    }
    const auto closed = recently_closed_.find(stream_id);
    if (closed == recently_closed_.end()) {
        // Never opened (skipped, so implicitly closed) or closed long ago: a new request must
        // use a higher stream id.
        return type == NGHTTP2_HEADERS ? std::optional<std::uint32_t>{NGHTTP2_PROTOCOL_ERROR}
                                       : std::nullopt;
    }
    // After the peer ended the stream it must not send on it again. After the server reset it,
    // frames the peer sent before it learned of the reset are ignored.
    return closed->second ? std::optional<std::uint32_t>{NGHTTP2_STREAM_CLOSED} : std::nullopt;
}

void Http2Session::remember_closed(std::int32_t stream_id, bool peer_ended) {
    if (closed_order_.size() == closed_streams_remembered) {
        recently_closed_.erase(closed_order_.front());
        closed_order_.pop_front();
    }
    closed_order_.push_back(stream_id);
    recently_closed_[stream_id] = peer_ended;
}

Http2Session::Stream* Http2Session::find(std::int32_t stream_id) const {
    const auto found = streams_.find(stream_id);
    return found == streams_.end() ? nullptr : found->second.get();
}

void Http2Session::start_task(std::shared_ptr<Stream> stream) {
    stream->dispatched = true;
    last_served_stream_id_ = std::max(last_served_stream_id_, stream->id);
    stream->task_running = true;
    ++running_tasks_;
    // co_spawn posts: the task starts after the library has returned from the current input.
    asio::co_spawn(executor_, serve(stream), [this, stream](std::exception_ptr error) {
        if (error) {
            reset(*stream, NGHTTP2_INTERNAL_ERROR);
        }
        finish_task(*stream);
    });
}

asio::awaitable<void> Http2Session::serve(std::shared_ptr<Stream> stream) {
    // Replies the peer does not take hold back new requests, not the other way round.
    while (!fatal_ && stream->open && pending_reply_bytes_ >= http2_max_pending_reply_bytes) {
        co_await changed_.async_wait(as_result);
    }
    if (fatal_ || !stream->open) {
        co_return;  // the peer gave up on it, or the connection failed
    }
    Body body{*this, stream};
    std::optional<std::string_view> content_type;
    if (stream->content_type) {
        content_type = *stream->content_type;
    }
    const Request request{
        .method = stream->method,
        .target = stream->path,
        .content_type = content_type,
        .body = body,
    };
    Reply reply = co_await routes_.respond(request);
    drop_body(*stream);
    forget_fields(*stream);
    submit_reply(*stream, std::move(reply));
}

void Http2Session::finish_task(Stream& stream) {
    stream.task_running = false;
    --running_tasks_;
    drop_body(stream);
    forget_fields(stream);
    if (!stream.open) {
        --active_streams_;
    }
    changed_.cancel();
    notify_output();
}

void Http2Session::submit_reply(Stream& stream, Reply reply) {
    if (fatal_ || !stream.open) {
        return;
    }
    stream.reply = std::move(reply);
    const std::string_view body = stream.reply.body_text();

    std::array<char, 4> status{};
    std::to_chars(status.data(), status.data() + 3, stream.reply.status);
    std::array<char, 20> length{};
    const auto length_end =
        std::to_chars(length.data(), length.data() + length.size(), body.size()).ptr;
    const std::string date{http_date_now()};

    std::array<nghttp2_nv, 4> fields{};
    std::size_t count = 0;
    const auto add = [&](std::string_view name, std::string_view value) {
        fields[count++] = header_field(name, value);
    };
    add(":status", std::string_view(status.data(), 3));
    if (!stream.reply.content_type.empty()) {
        add("content-type", stream.reply.content_type);
    }
    add("content-length", std::string_view(length.data(), length_end - length.data()));
    add("date", date);

    // A reply to HEAD announces the length of the body it would have had, and sends none.
    const bool with_body = !body.empty() && !stream.head_request;
    stream.reply_left = with_body ? body : std::string_view{};
    pending_reply_bytes_ += stream.reply_left.size();
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = Callbacks::read_reply;
    if (nghttp2_submit_response(session_, stream.id, fields.data(), count,
                                with_body ? &provider : nullptr) != 0) {
        pending_reply_bytes_ -= stream.reply_left.size();
        stream.reply_left = {};
    }
    notify_output();
}

void Http2Session::refuse(Stream& stream) {
    stream.refused = true;
    if (!stream.task_running) {
        forget_fields(stream);
    }
    end_body(stream, "the connection holds too much request data to take this one");
    reset(stream, NGHTTP2_REFUSED_STREAM);
}

void Http2Session::forget_fields(Stream& stream) {
    kept_field_bytes_ -= stream.method.size() + stream.path.size() +
                         (stream.content_type ? stream.content_type->size() : 0);
    stream.method = std::string{};
    stream.path = std::string{};
    stream.content_type.reset();
}

void Http2Session::reset(Stream& stream, std::uint32_t error_code) {
    if (fatal_ || !stream.open) {
        return;
    }
    stream.reset_by_us = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
    notify_output();
}

asio::awaitable<BodyRead> Http2Session::read_body(std::shared_ptr<Stream> stream,
                                                  std::size_t limit) {
    BodyRead result;
    if (stream->content_length && *stream->content_length > limit) {
        drop_body(*stream);
        result.status = BodyRead::Status::too_large;
        co_return result;
    }
    claim_body(*stream, limit);
    for (;;) {
        if (stream->body_error && !stream->body_complete) {
            result.status = BodyRead::Status::failed;
            result.error = *stream->body_error;
            co_return result;
        }
        if (stream->body_too_large || stream->body.size() > limit) {
            drop_body(*stream);
            result.status = BodyRead::Status::too_large;
            co_return result;
        }
        if (stream->body_complete) {
            claimed_body_bytes_ -= stream->body.size();
            result.bytes = std::exchange(stream->body, {});
            drop_body(*stream);
            co_return result;
        }
        if (!stream->body_changed) {
            stream->body_changed.emplace(executor_, asio::steady_timer::time_point::max());
        }
        co_await stream->body_changed->async_wait(as_result);
    }
}

void Http2Session::claim_body(Stream& stream, std::size_t limit) {
    if (stream.body_state != BodyState::unclaimed) {
        return;
    }
    // A client that asked before sending its body gets the interim reply when, and only when, a
    // route starts to read it.
    if (stream.expects_continue && !stream.body_complete && !fatal_ && stream.open) {
        const nghttp2_nv field = header_field(":status", "100");
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, &field, 1, nullptr);
        notify_output();
    }
    unclaimed_body_bytes_ -= stream.body.size();
    give_back_connection_window();
    stream.body_state = BodyState::reading;
    stream.body_limit = limit;
    claimed_body_bytes_ += stream.body.size();
    if (stream.body.size() > limit) {
        stream.body_too_large = true;
        drop_body(stream);
        return;
    }
    if (claimed_body_bytes_ > http2_max_claimed_body_bytes) {
        refuse(stream);
        return;
    }
    give_back_stream_window(stream);
}

void Http2Session::drop_body(Stream& stream) {
    if (stream.body_state == BodyState::unclaimed) {
        unclaimed_body_bytes_ -= stream.body.size();
    } else if (stream.body_state == BodyState::reading) {
        claimed_body_bytes_ -= stream.body.size();
    }
    stream.body_state = BodyState::dropped;
    stream.body = std::string{};
    give_back_connection_window();
    // Lets the peer finish a body nobody reads; it is dropped as it arrives.
    give_back_stream_window(stream);
}

void Http2Session::end_body(Stream& stream, std::string error) {
    if (!stream.body_complete && !stream.body_error) {
        stream.body_error = std::move(error);
    }
    drop_body(stream);
    wake(stream);
}

void Http2Session::give_back_stream_window(Stream& stream) {
    if (stream.stream_window_owed == 0) {
        return;
    }
    if (!fatal_ && stream.open) {
        nghttp2_session_consume_stream(session_, stream.id, stream.stream_window_owed);
        notify_output();
    }
    stream.stream_window_owed = 0;
}

void Http2Session::give_back_connection_window() {
    if (fatal_ || connection_window_owed_ == 0 ||
        unclaimed_body_bytes_ >= http2_max_unclaimed_body_bytes) {
        return;
    }
    const std::size_t n =
        std::min(connection_window_owed_, http2_max_unclaimed_body_bytes - unclaimed_body_bytes_);
    nghttp2_session_consume_connection(session_, n);
    connection_window_owed_ -= n;
    notify_output();
}

void Http2Session::wake(Stream& stream) {
    if (stream.body_changed) {
        stream.body_changed->cancel();
    }
}

void Http2Session::notify_output() {
    if (output_listener_) {
        output_listener_();
    }
}

}  // namespace service::hub
