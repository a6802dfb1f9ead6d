/*
 * Tests decode_start_params, which checks a start request's content type, reads the body through
 * BodySource::read_all with start_body_limit, and yields either StartParams or a Rejection.
 * ScriptedBody replays one prepared BodyRead and records how often and with what limit it was
 * read. That lets tests show the body is never touched when the media type is refused. The decode
 * helper runs the coroutine on its own io_context and lets any exception it raised escape. The
 * cases cover accepted and refused content types, read and decode failures, and the largest body a
 * client can need.
 */
#include "service/hub/start_body.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace service::hub {
namespace {

// A body that answers with a prepared read and remembers how it was asked.
class ScriptedBody final : public BodySource {
  public:
    explicit ScriptedBody(BodyRead result) : result_{std::move(result)} {}
    // Every call returns a copy of the same prepared result, so repeated reads would see identical
    // bytes.
    boost::asio::awaitable<BodyRead> read_all(std::size_t limit) override {
        ++reads;
        requested_limit = limit;
        co_return result_;
    }
    int reads = 0;
    // The limit passed on the most recent read; it stays 0 if the body was never read.
    std::size_t requested_limit = 0;

  private:
    BodyRead result_;
};

// Builds a BodyRead field by field; bytes and error default to empty when not given.
BodyRead read_result(BodyRead::Status status, std::string bytes = {}, std::string error = {}) {
    BodyRead read;
    read.status = status;
    read.bytes = std::move(bytes);
    read.error = std::move(error);
    return read;
}

// A successful read carrying the given bytes and no error.
BodyRead complete(std::string bytes) {
    return read_result(BodyRead::Status::complete, std::move(bytes));
}

// The completion handler runs inside context.run(), so result is set before run returns.
// Rethrowing there carries the coroutine's exception out of run. result.value() would throw if the
// handler had never run.
std::variant<StartParams, Rejection> decode(ScriptedBody& body,
                                            std::optional<std::string_view> content_type) {
    const Request request{
        .method = "POST", .target = "/start", .content_type = content_type, .body = body};
    std::optional<std::variant<StartParams, Rejection>> result;
    boost::asio::io_context context;
    boost::asio::co_spawn(context, decode_start_params(request),
                          [&](std::exception_ptr error, std::variant<StartParams, Rejection> r) {
                              if (error) {
                                  std::rethrow_exception(error);
                              }
                              result = std::move(r);
                          });
    context.run();
    return std::move(result.value());
}

// Records a test failure if the outcome is StartParams; std::get then throws bad_variant_access,
// which ends that test.
Rejection rejection_of(std::variant<StartParams, Rejection> outcome) {
    EXPECT_TRUE(std::holds_alternative<Rejection>(outcome));
    return std::get<Rejection>(std::move(outcome));
}

// No content type, plain application/json, and a mixed-case type with a parameter are all
// accepted. Each read asks for exactly start_body_limit.
TEST(DecodeStartParams, DecodesJsonWithOrWithoutAContentType) {
    for (const auto content_type :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"application/json"},
          std::optional<std::string_view>{"Application/JSON; charset=x"}}) {
        ScriptedBody body{complete(R"({"path":"C:\\x.exe","arg":""})")};
        const auto outcome = decode(body, content_type);
        ASSERT_TRUE(std::holds_alternative<StartParams>(outcome));
        EXPECT_EQ(std::get<StartParams>(outcome).path, "C:\\x.exe");
        EXPECT_EQ(std::get<StartParams>(outcome).arg, "");
        EXPECT_EQ(body.requested_limit, start_body_limit);
    }
}

// Besides an unrelated type, the wildcard, the empty type and a type with a trailing blank are all
// refused with 415. reads stays 0 for each, so the check happens before any read.
TEST(DecodeStartParams, RefusesOtherMediaTypesWithoutReadingTheBody) {
    for (const std::string_view content_type : {"text/plain", "*/*", "", "application/json "}) {
        ScriptedBody body{complete(R"(["a","b"])")};
        const Rejection rejection = rejection_of(decode(body, content_type));
        EXPECT_EQ(rejection.kind, Rejection::Kind::media_type);
        EXPECT_EQ(rejection.status, 415u);
        EXPECT_EQ(rejection.text, "The request's content-type is not supported");
        EXPECT_EQ(body.reads, 0) << content_type;
    }
}

// A failed read keeps the source's error text after a fixed prefix. too_large becomes 413 naming
// the limit. Decode failures carry the JSON reader's message with its line and column, counted
// from the body's start.
TEST(DecodeStartParams, TurnsReadAndDecodeFailuresIntoRejections) {
    struct Case {
        BodyRead read;
        Rejection::Kind kind;
        unsigned status;
        std::string text;
    };
    const Case cases[] = {
        {read_result(BodyRead::Status::failed, {}, "connection closed"), Rejection::Kind::body_read,
         400, "Request body read error: connection closed"},
        {read_result(BodyRead::Status::too_large), Rejection::Kind::body_too_large, 413,
         "Request body exceeds the limit of 1048576 bytes"},
        {complete(""), Rejection::Kind::body_decode, 400,
         "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
        {complete("{\n\"path\":5}"), Rejection::Kind::body_decode, 400,
         "Request body deserialize error: invalid type: integer `5`, expected a string at line 2 "
         "column 8"},
    };
    for (const auto& c : cases) {
        ScriptedBody body{c.read};
        const Rejection rejection = rejection_of(decode(body, std::nullopt));
        EXPECT_EQ(rejection.kind, c.kind);
        EXPECT_EQ(rejection.status, c.status);
        EXPECT_EQ(rejection.text, c.text);
    }
}

// The limit must admit the largest record a client can need: a path and an argument of 32,767
// UTF-16 units each, every unit written as a six-byte \uXXXX escape.
TEST(DecodeStartParams, LimitAdmitsTheLongestPathAndArgument) {
    const std::string longest(32767, 'x');
    std::string escaped;
    for (std::size_t i = 0; i < longest.size(); ++i) {
        escaped += "\\u0078";
    }
    const std::string document = R"({ "path" : ")" + escaped + R"(", "arg" : ")" + escaped + "\" }";
    ASSERT_LE(document.size(), start_body_limit);

    // Both fields must decode back to the plain 32767-character string, so the escapes are undone
    // and nothing is cut at the limit.
    ScriptedBody body{complete(document)};
    const auto outcome = decode(body, "application/json");
    ASSERT_TRUE(std::holds_alternative<StartParams>(outcome));
    EXPECT_EQ(std::get<StartParams>(outcome).path, longest);
    EXPECT_EQ(std::get<StartParams>(outcome).arg, longest);
}

}  // namespace
}  // namespace service::hub
