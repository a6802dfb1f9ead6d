/*
 * Tests the route table and the precedence rule that merges rejections from several routes. The
 * helper route builds a fresh RouteTable whose start and stop handlers record what they saw into a
 * Routed value. It then runs table.respond on its own io_context until the coroutine has finished
 * and takes the reply from the future. FixedBody counts its reads, so a test can tell whether a
 * route looked at the body. The cases cover the merge order, each route's answer, targets no route
 * takes (all answered with the same 405), and start's body rejections beating method rejections.
 */
#include "service/hub/routes.hpp"
#include "service/hub/expected_digest.hpp"
#include "service/hub/rejection.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>

namespace service::hub {
namespace {

using Kind = Rejection::Kind;

// Each row gives the earlier and later rejection and the kind and text expected to win. Taken
// together, the rows show that 405 loses to every other kind, a higher status wins, and on equal
// status the later one wins.
TEST(MergeRejections, FollowsThePrecedenceRules) {
    struct Case {
        Rejection earlier, later;
        Kind winner;
        std::string text;
    };
    // The path and method rejections carry empty text, so rows won by them expect an empty text.
    const Rejection path{Kind::path_mismatch, 404, {}};
    const Rejection method{Kind::wrong_method, 405, {}};
    const Rejection media{Kind::media_type, 415, "media"};
    const Rejection read{Kind::body_read, 400, "read"};
    const Rejection decode{Kind::body_decode, 400, "decode"};
    const Case cases[] = {
        {path, path, Kind::path_mismatch, ""},
        {path, method, Kind::wrong_method, ""},
        {method, path, Kind::wrong_method, ""},
        {method, read, Kind::body_read, "read"},  // 405 loses to any other rejection
        {decode, method, Kind::body_decode, "decode"},
        {read, media, Kind::media_type, "media"},  // the higher status wins
        {media, read, Kind::media_type, "media"},
        {read, decode, Kind::body_decode, "decode"},  // equal status: the later route wins
        {decode, read, Kind::body_read, "read"},
    };
    for (const auto& c : cases) {
        const Rejection merged = merge_rejections(c.earlier, c.later);
        EXPECT_EQ(merged.kind, c.winner);
        EXPECT_EQ(merged.text, c.text);
    }
}

// Returns its fixed bytes as one complete read whatever limit is asked, and counts every call in
// reads.
class FixedBody final : public BodySource {
  public:
    explicit FixedBody(std::string bytes) : bytes_{std::move(bytes)} {}
    boost::asio::awaitable<BodyRead> read_all(std::size_t) override {
        ++reads;
        co_return BodyRead{.status = BodyRead::Status::complete, .bytes = bytes_, .error = {}};
    }
    int reads = 0;

  private:
    std::string bytes_;
};

// Everything one call to route observed: the reply, whether each handler ran, and how many body
// reads were made.
struct Routed {
    Reply reply;
    std::optional<StartParams> started;
    bool stopped = false;
    int body_reads = 0;
};

// The handlers capture routed by reference, so they must have finished before routed is returned.
// io.run() returns only once respond's coroutine is done, so reply.get() finds the result ready,
// or rethrows what the coroutine threw.
Routed route(std::string_view method, std::string_view target,
             std::optional<std::string_view> content_type = std::nullopt, std::string body = {}) {
    Routed routed;
    const RouteTable table{RouteHandlers{
        .start = [&](StartParams params) -> boost::asio::awaitable<std::string> {
            routed.started = params;
            co_return "started";
        },
        .stop = [&]() -> boost::asio::awaitable<std::string> {
            routed.stopped = true;
            co_return "";
        },
    }};
    FixedBody source{std::move(body)};
    const Request request{method, target, content_type, source};
    boost::asio::io_context io;
    auto reply = boost::asio::co_spawn(io, table.respond(request), boost::asio::use_future);
    io.run();
    routed.reply = reply.get();
    routed.body_reads = source.reads;
    return routed;
}

TEST(RouteTable, AnswersEachRoute) {
    // A path segment and a query after /ping still reach the ping route, which answers with
    // expected_digest as UTF-8 text.
    const Routed ping = route("GET", "/ping/extra?x=1");
    EXPECT_EQ(ping.reply.status, 200u);
    EXPECT_EQ(ping.reply.content_type, text_plain_utf8);
    EXPECT_EQ(ping.reply.body_text(), expected_digest);

    // An absolute-form target with scheme and authority is routed by its path alone.
    EXPECT_EQ(route("GET", "http://127.0.0.1:47890/ping").reply.body_text(), expected_digest);

    const Routed logs = route("GET", "/logs");
    EXPECT_EQ(logs.reply.status, 200u);
    EXPECT_EQ(logs.reply.content_type, text_plain);

    // Stop ignores the content type and never reads the body: body_reads stays 0 even though a
    // body was sent.
    const Routed stop = route("POST", "/stop", "image/png", "ignored");
    EXPECT_TRUE(stop.stopped);
    EXPECT_EQ(stop.body_reads, 0);
    EXPECT_EQ(stop.reply.body_text(), "");

    // With no content type, start still decodes the body, and the two-element array fills path,
    // then arg.
    const Routed start = route("POST", "/start", std::nullopt, R"(["a","b"])");
    ASSERT_TRUE(start.started);
    EXPECT_EQ(start.started->path, "a");
    EXPECT_EQ(start.started->arg, "b");
    EXPECT_EQ(start.reply.body_text(), "started");
}

// The cases are unknown paths, case and percent-encoded variants, doubled slashes, a lowercase
// method, and known paths with the wrong method. All of them get the same 405 text, none reaches
// stop, and a missing path never shows as 404 because wrong_method outranks path_mismatch.
TEST(RouteTable, RejectsWhatNoRouteTakes) {
    struct Case {
        std::string_view method, target;
    };
    const Case cases[] = {{"HEAD", "/ping"},
                          {"GET", "/"},
                          {"GET", "/other"},
                          {"GET", "/PING"},
                          {"GET", "//ping"},
                          {"GET", "/p%69ng"},
                          {"POST", "/ping"},
                          {"GET", "/stop"},
                          {"POST", "/logs"},
                          {"get", "/ping"},
                          {"GET", "http://127.0.0.1:47890//ping"},
                          {"GET", "http://127.0.0.1:47890?ping"}};
    for (const auto& c : cases) {
        const Routed routed = route(c.method, c.target);
        EXPECT_EQ(routed.reply.status, 405u) << c.method << ' ' << c.target;
        EXPECT_EQ(routed.reply.body_text(), "HTTP method not allowed");
        EXPECT_EQ(routed.reply.content_type, text_plain_utf8);
        EXPECT_FALSE(routed.stopped);
    }
}

// The media type is checked before any read, so the 415 leaves body_reads at 0. A decode failure
// gives 400 with the reader's message, and neither handler runs.
TEST(RouteTable, BodyRejectionsOfStartOutrankMethodRejections) {
    const Routed media = route("POST", "/start", "text/plain", "{}");
    EXPECT_EQ(media.reply.status, 415u);
    EXPECT_EQ(media.body_reads, 0);

    const Routed decode = route("POST", "/start", "application/json", "{}");
    EXPECT_EQ(decode.reply.status, 400u);
    EXPECT_EQ(decode.reply.body_text(),
              "Request body deserialize error: missing field `path` at line 1 column 2");
    EXPECT_FALSE(decode.started);
}

}  // namespace
}  // namespace service::hub
