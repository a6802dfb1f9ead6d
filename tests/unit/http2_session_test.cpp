// The HTTP/2 session driven without a socket: an nghttp2 client session (or hand-built frames)
// on one side, bytes passed back and forth, and the client's view of what the server sent.
#include "service/hub/http2_session.hpp"
#include "service/hub/expected_digest.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace service::hub {
namespace {

// One frame as the client library saw it: its header fields, plus only the payload parts a test
// inspects for that frame type.
struct Received {
    std::uint8_t type;
    std::int32_t stream_id;
    std::uint8_t flags;
    std::vector<nghttp2_settings_entry> settings;
    std::int32_t window_increment = 0;
    std::uint32_t error_code = 0;
};

// The client's view of one stream. names keeps header order and repeats, fields keeps the last
// value for each name, and reset holds the RST_STREAM error code.
struct ClientResponse {
    std::map<std::string, std::string> fields;
    std::vector<std::string> names;
    std::string body;
    bool ended = false;
    std::optional<std::uint32_t> reset;
};

// An nghttp2 client session whose frames go straight into an Http2Session and back.
class Http2SessionTest : public ::testing::Test {
  protected:
    // Initialisation follows declaration order. stop_gate_ expires only at the maximum time point,
    // so the stop handler waits until the gate is cancelled. routes_ is built before server_,
    // which is constructed from it.
    Http2SessionTest()
        : stop_gate_{io_, boost::asio::steady_timer::time_point::max()},
          routes_{handlers()},
          server_{io_.get_executor(), routes_} {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
        // The fixture itself is the user data, and self() recovers it in each static callback.
        nghttp2_session_client_new(&client_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        // The empty SETTINGS frame only queues. It leaves, together with the connection preface,
        // on the first pump.
        nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }

    // Declaring the peer gone ends any task still waiting for body bytes. Only after that can
    // every task be expected to have finished.
    ~Http2SessionTest() override {
        // Tasks still waiting for a body end with the connection.
        server_.peer_closed();
        EXPECT_TRUE(tasks_done());
        nghttp2_session_del(client_);
    }

    // Spawns a waiter on tasks_finished and runs only the handlers that are ready. It returns true
    // only if every task was already done, with no further I/O needed.
    bool tasks_done() {
        bool finished = false;
        boost::asio::co_spawn(
            io_,
            [&]() -> boost::asio::awaitable<void> {
                co_await server_.tasks_finished();
                finished = true;
            },
            boost::asio::detached);
        run_ready();
        return finished;
    }

    // start records its parameters and answers "started <path>". as_tuple turns the cancelled wait
    // into a value instead of an exception, so cancelling stop_gate_ lets stop finish with an
    // empty reply.
    RouteHandlers handlers() {
        return RouteHandlers{
            .start = [this](StartParams params) -> boost::asio::awaitable<std::string> {
                started_.push_back(params);
                co_return "started " + params.path;
            },
            // Holds until the test opens the gate, like a stop that waits for a child to end.
            .stop = [this]() -> boost::asio::awaitable<std::string> {
                co_await stop_gate_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                co_return "";
            },
        };
    }

    // poll() leaves the context stopped once it runs out of work; every round starts afresh.
    std::size_t run_ready() {
        io_.restart();
        return io_.poll();
    }

    // Moves bytes both ways and runs the stream tasks until nothing more happens.
    void pump() {
        // Each round sends all the client's queued bytes, runs ready tasks, then hands all server
        // output back. A round in which nothing moves ends the exchange, and 100 rounds without
        // settling count as a failure.
        for (int round = 0; round < 100; ++round) {
            bool moved = false;
            const std::uint8_t* data = nullptr;
            for (ssize_t n; (n = nghttp2_session_mem_send(client_, &data)) > 0;) {
                // The bytes from mem_send stay valid only until its next call, and they are handed
                // to the server before that call.
                server_.receive({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)});
                moved = true;
            }
            moved = run_ready() > 0 || moved;
            std::string out;
            // SIZE_MAX lets one call take everything the server has queued.
            server_.produce(out, SIZE_MAX);
            to_client(out);
            if (!moved && out.empty()) {
                return;
            }
        }
        FAIL() << "the exchange did not settle";
    }

    // Hands bytes straight to the server, bypassing the client library; the hand-built frames use
    // this.
    void to_server(const std::string& bytes) {
        server_.receive(bytes);
        run_ready();
    }

    void to_client(const std::string& bytes) {
        if (!bytes.empty()) {
            raw_output_ += bytes;
            nghttp2_session_mem_recv(client_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
        }
    }

    // nghttp2_submit_request copies names and values, so the vector and the strings it points into
    // may go out of scope afterwards. Returns the new stream id.
    std::int32_t request(std::string method, std::string path,
                         std::optional<std::string> content_type = std::nullopt,
                         nghttp2_data_provider* body = nullptr) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
        if (content_type) {
            fields.emplace_back("content-type", *content_type);
        }
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                           reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        return nghttp2_submit_request(client_, nullptr, nva.data(), nva.size(), body, nullptr);
    }

    // A request whose body the test sends piece by piece with send_data.
    std::int32_t open_upload(std::string path, std::string content_type) {
        // The read callback always defers, so the client library never sends body bytes itself and
        // the stream stays open for send_data. One static provider serves every upload.
        static nghttp2_data_provider held{};
        held.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                                std::uint32_t*, nghttp2_data_source*,
                                void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
        // Headers only: the client library holds the body back until the test sends it.
        return request("POST", std::move(path), std::move(content_type), &held);
    }

    void send_data(std::int32_t stream_id, const std::string& bytes, bool end) {
        // A 9-byte frame header: 24-bit length, type, flags, then the stream id. Only the last id
        // byte is written, so ids must be below 256.
        std::string frame(9, '\0');
        frame[0] = static_cast<char>(bytes.size() >> 16);
        frame[1] = static_cast<char>(bytes.size() >> 8);
        frame[2] = static_cast<char>(bytes.size());
        frame[3] = NGHTTP2_DATA;
        frame[4] = end ? NGHTTP2_FLAG_END_STREAM : 0;
        frame[8] = static_cast<char>(stream_id);  // small ids only
        to_server(frame + bytes);
        pump();
    }

    static Http2SessionTest& self(void* user) { return *static_cast<Http2SessionTest*>(user); }

    // Records every frame in arrival order and marks the stream's response as reset on RST_STREAM,
    // or as ended on END_STREAM carried by HEADERS or DATA.
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Received r{frame->hd.type, frame->hd.stream_id, frame->hd.flags, {}};
        if (frame->hd.type == NGHTTP2_SETTINGS) {
            r.settings.assign(frame->settings.iv, frame->settings.iv + frame->settings.niv);
        } else if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
            r.window_increment = frame->window_update.window_size_increment;
        } else if (frame->hd.type == NGHTTP2_GOAWAY) {
            r.error_code = frame->goaway.error_code;
        } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
            r.error_code = frame->rst_stream.error_code;
            self(user).responses_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            self(user).responses_[frame->hd.stream_id].ended = true;
        }
        self(user).frames_.push_back(r);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user) {
        // operator[] creates the stream's response the first time one of its headers arrives.
        auto& response = self(user).responses_[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), name_size);
        response.names.push_back(n);
        response.fields[n] = std::string(reinterpret_cast<const char*>(value), value_size);
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                       const std::uint8_t* data, std::size_t size, void* user) {
        self(user).responses_[stream_id].body.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t, std::uint32_t, void*) { return 0; }

    // The connection-level window the server has given back since its opening WINDOW_UPDATE.
    std::int64_t connection_window_returned() const {
        std::int64_t total = 0;
        bool opening = true;
        for (const auto& frame : frames_) {
            if (frame.type == NGHTTP2_WINDOW_UPDATE && frame.stream_id == 0) {
                total += opening ? 0 : frame.window_increment;
                opening = false;
            }
        }
        return total;
    }

    // Sends `size` body bytes in frames of the largest size, letting the server answer each.
    void send_body(std::int32_t stream_id, std::size_t size) {
        // Rounds up to whole 16'384-byte frames: 1 MiB goes as 64 frames and 16'384 bytes as one.
        // Each frame is pumped before the next.
        const std::string frame(16'384, 'x');
        for (std::size_t sent = 0; sent < size; sent += frame.size()) {
            send_data(stream_id, frame, false);
        }
    }

    boost::asio::io_context io_;
    boost::asio::steady_timer stop_gate_;
    RouteTable routes_;
    Http2Session server_;
    nghttp2_session* client_ = nullptr;
    std::vector<Received> frames_;
    std::map<std::int32_t, ClientResponse> responses_;
    std::vector<StartParams> started_;
    std::string raw_output_;
};

// The server's first frames must be its SETTINGS, then a connection WINDOW_UPDATE.
TEST_F(Http2SessionTest, OpensWithItsSettingsAndTheConnectionWindow) {
    pump();
    ASSERT_GE(frames_.size(), 2u);
    EXPECT_EQ(frames_[0].type, NGHTTP2_SETTINGS);
    EXPECT_EQ(frames_[0].flags & NGHTTP2_FLAG_ACK, 0);
    std::map<std::int32_t, std::uint32_t> settings;
    for (const auto& entry : frames_[0].settings) {
        settings[entry.settings_id] = entry.value;
    }
    const std::map<std::int32_t, std::uint32_t> expected{
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1'048'576},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16'384},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16'777'216},
    };
    EXPECT_EQ(settings, expected);  // and nothing else: no limit on concurrent streams
    EXPECT_EQ(frames_[1].type, NGHTTP2_WINDOW_UPDATE);
    EXPECT_EQ(frames_[1].stream_id, 0);
    // The connection window starts at the protocol default of 65'535, so this raises it to 1 MiB.
    EXPECT_EQ(frames_[1].window_increment, 1'048'576 - 65'535);
    for (const auto& frame : frames_) {
        EXPECT_NE(frame.type, NGHTTP2_PING);  // no keep-alive pings
    }
}

TEST_F(Http2SessionTest, AnswersARequestWithLengthAndDate) {
    const auto ping = request("GET", "/ping");
    const auto head = request("HEAD", "/ping");
    pump();
    const ClientResponse& reply = responses_[ping];
    ASSERT_TRUE(reply.ended);
    EXPECT_EQ(reply.fields.at(":status"), "200");
    EXPECT_EQ(reply.fields.at("content-type"), "text/plain; charset=utf-8");
    // The body is the 64-character expected digest, hence a length of 64.
    EXPECT_EQ(reply.fields.at("content-length"), "64");
    EXPECT_EQ(reply.fields.at("date").size(), 29u);
    EXPECT_EQ(reply.fields.count("server"), 0u);
    EXPECT_EQ(reply.body, expected_digest);
    const std::vector<std::string> order{":status", "content-type", "content-length", "date"};
    EXPECT_EQ(reply.names, order);

    // HEAD on /ping gets 405, and its 23-byte length is announced with no body sent.
    EXPECT_EQ(responses_[head].fields.at(":status"), "405");
    EXPECT_EQ(responses_[head].fields.at("content-length"), "23");
    EXPECT_EQ(responses_[head].body, "");
}

TEST_F(Http2SessionTest, ServesOtherStreamsWhileOneWaitsForItsBody) {
    const auto upload = open_upload("/start", "application/json");
    pump();
    send_data(upload, R"({"path":"p",)", false);
    const auto ping = request("GET", "/ping");
    pump();
    EXPECT_EQ(responses_[ping].body, expected_digest);
    EXPECT_FALSE(responses_[upload].ended);
    // The start handler has not run yet, because it needs the complete body.
    EXPECT_TRUE(started_.empty());

    send_data(upload, R"("arg":"a"})", true);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].path, "p");
    EXPECT_EQ(started_[0].arg, "a");
    EXPECT_EQ(responses_[upload].body, "started p");
}

TEST_F(Http2SessionTest, ABodyCutByAResetNeverReachesTheHandler) {
    const auto upload = open_upload("/start", "application/json");
    pump();
    send_data(upload, R"({"path":"p","arg":"a")", false);
    nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, upload, NGHTTP2_CANCEL);
    pump();
    // The body read failed at once: its task is not left waiting for the rest.
    EXPECT_TRUE(tasks_done());
    EXPECT_TRUE(started_.empty());
    // The connection goes on.
    const auto ping = request("GET", "/ping");
    pump();
    EXPECT_EQ(responses_[ping].body, expected_digest);
}

TEST_F(Http2SessionTest, BodiesNoRouteHasAskedForStopTheConnectionWindowAtTheBudget) {
    pump();
    constexpr std::size_t mib = 1 << 20;
    std::vector<std::int32_t> stops;
    for (int i = 0; i < 5; ++i) {
        stops.push_back(open_upload("/stop", "application/octet-stream"));
    }
    pump();
    // Each stream may send its whole window (1 MiB); the routes are busy and read nothing.
    for (const auto stream : stops) {
        send_body(stream, mib);
    }
    // Five streams send 1 MiB each, 5 MiB in all. Only 4 MiB comes back, so one MiB of unread body
    // stays charged against the connection window while no route reads.
    EXPECT_EQ(connection_window_returned(), 4 * static_cast<std::int64_t>(mib));
    // Once the routes are done, what they never read is dropped and the window comes back.
    stop_gate_.cancel();
    pump();
    EXPECT_GT(connection_window_returned(), 4 * static_cast<std::int64_t>(mib));
    for (const auto stream : stops) {
        EXPECT_EQ(responses_[stream].fields.at(":status"), "200");
    }
}

TEST_F(Http2SessionTest, BodiesBeingReadAreBoundedPerConnection) {
    pump();
    constexpr std::size_t mib = 1 << 20;
    std::vector<std::int32_t> uploads;
    for (int i = 0; i < 17; ++i) {
        uploads.push_back(open_upload("/start", "application/json"));
    }
    pump();
    // Sixteen bodies of the largest size a start request may have fill the budget exactly.
    for (int i = 0; i < 16; ++i) {
        // Sixteen full bodies of 1 MiB each must be accepted without a reset.
        send_body(uploads[i], mib);
        EXPECT_FALSE(responses_[uploads[i]].reset);
    }
    send_body(uploads[16], 16'384);
    // A single frame on the seventeenth stream exceeds the budget and draws REFUSED_STREAM instead
    // of growing the budget.
    EXPECT_EQ(responses_[uploads[16]].reset, NGHTTP2_REFUSED_STREAM);
    EXPECT_TRUE(started_.empty());
}

TEST_F(Http2SessionTest, TooManyContinuationFramesEndTheConnectionWithAGoaway) {
    pump();
    const auto ping = request("GET", "/ping");
    pump();
    ASSERT_EQ(responses_[ping].body, expected_digest);
    // HEADERS on stream 3 without END_HEADERS, then empty CONTINUATION frames without end.
    std::string flood = std::string("\0\0\0\x01\x01\0\0\0\x03", 9);
    for (int i = 0; i < 20; ++i) {
        flood += std::string("\0\0\0\x09\0\0\0\0\x03", 9);
    }
    raw_output_.clear();
    // The flood bypasses the client library, and the output below is read directly so the raw
    // bytes can be compared.
    to_server(flood);
    std::string out;
    server_.produce(out, SIZE_MAX);
    // A GOAWAY naming stream 1 as the last one served, with ENHANCE_YOUR_CALM.
    const std::string goaway = std::string("\0\0\x08\x07\0\0\0\0\0", 9) +
                               std::string("\0\0\0\x01", 4) + std::string("\0\0\0\x0b", 4);
    ASSERT_GE(out.size(), goaway.size());
    EXPECT_EQ(out.substr(out.size() - goaway.size()), goaway);
    // After the GOAWAY the session counts as finished and wants no more input.
    EXPECT_TRUE(server_.finished());
    EXPECT_FALSE(server_.wants_read());
}

}  // namespace
}  // namespace service::hub
