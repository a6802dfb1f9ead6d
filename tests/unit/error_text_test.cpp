// Operating-system error texts: the system's own message, trimmed, then the code.
#include "service/hub/platform/error_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace service::hub {
namespace {

TEST(ErrorText, SystemMessageTrimmedThenTheCode) {
    // 2 and 5 exist both as errno values and as Windows error codes; the last one nowhere.
    for (const std::uint32_t code : {2U, 5U, 0x7fffffffU}) {
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        const std::string text = platform::os_error_text(code);
        ASSERT_TRUE(text.ends_with(suffix)) << text;
        const std::string message = text.substr(0, text.size() - suffix.size());
        ASSERT_FALSE(message.empty()) << code;
        EXPECT_EQ(std::string(" \t\r\n").find(message.back()), std::string::npos) << text;
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace service::hub
