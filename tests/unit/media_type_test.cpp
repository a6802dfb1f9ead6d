#include "service/hub/media_type.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace service::hub {
namespace {

using namespace std::string_literals;

TEST(MediaType, AcceptsJsonInAnyCaseWithWellFormedParameters) {
    const std::string_view accepted[] = {
        "application/json",
        "application/json; charset=utf-8",
        "Application/JSON",
        "APPLICATION/JSON;CHARSET=UTF-8",
        "application/json;",
        "application/json;   ",  // a ";" followed only by spaces
        "application/json; a=b;",
        "application/json;a=b;c=d",
        "application/json;   charset=utf-8",
        "application/json; charset=\"utf-8\"",
        "application/json; x=\"a b;c=d\\\"   ; y=z",  // quoted text has no escapes
        "application/json; x=\"\"",                   // an empty quoted string
        "application/json; charset=latin-1",          // the charset plays no part
        "application/json; a=",                       // an empty value at the very end
        "application/json; a=!#$%&'*+-.^_`|~09AZaz",
    };
    for (const auto value : accepted) {
        EXPECT_TRUE(is_json_media_type(value)) << value;
    }
}

TEST(MediaType, RefusesOtherTypesAndMalformedValues) {
    const std::string_view refused[] = {
        "text/plain",
        "*/*",
        "application/*",
        "*/json",
        "application/vnd.api+json",
        "application/json-patch",
        "application/jsonx",
        "",
        "application",
        "application/",
        "/json",
        "application/json/x",
        "application/json ; charset=utf-8",  // space before ";"
        " application/json",
        "application/json ",
        "application /json",
        "application/ json",
        "application/;",
        "application/json; charset",  // no "="
        "application/json; =utf-8",
        "application/json;;",
        "application/json; ;",
        "application/json; a=;",  // ";" right after "="
        "application/json; a=b c",
        "application/json; a b=c",
        "application/json; a=\"unterminated",
        "application/json; a=\"x\"y",
        "application/json; a=\"x\" y",
        "application/json; a=b\"c\"",
        "application/json;\ta=b",       // tab passes the byte check, not the grammar
        "application/json; a=\"\tx\"",  // nor inside a quoted string
        "application/j\xc3\xb6son",     // not ASCII
        "application/json; a=\"\xc3\xb6\"",
        "application/json\x7f",
        "application/json\r\n",
        "application(json)",
    };
    for (const auto value : refused) {
        EXPECT_FALSE(is_json_media_type(value)) << value;
    }
    EXPECT_FALSE(is_json_media_type("application/json\0"s));
}

}  // namespace
}  // namespace service::hub
