/*
 * Tests the bounded log ring. Reading joins the entries, each ending in a newline, with an empty
 * line between them; only the newest hundred are kept; reading leaves them in place; and entries
 * pushed from several threads never interleave.
 */
#include "service/hub/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace service::hub {
namespace {

std::string joined(const std::vector<std::string>& messages) {
    LogRing ring;
    for (const auto& message : messages) {
        ring.push(message);
    }
    return ring.read();
}

TEST(LogRing, JoinsEntriesWithAnEmptyLineBetweenThem) {
    struct Case {
        std::vector<std::string> messages;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{"M"}, "M\n"},
        {{"A", "B"}, "A\n\nB\n"},
        {{"A", "", "B"}, "A\n\n\n\nB\n"},
        {{"cr\rin", "lf\nin"}, "cr\rin\n\nlf\nin\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joined(c.messages), c.text);
    }
}

// 150 pushes keep entries 51 through 150.
TEST(LogRing, KeepsTheNewestHundred) {
    LogRing ring;
    std::string expected;
    for (int i = 1; i <= 150; ++i) {
        ring.push(std::to_string(i));
        if (i > 50) {
            expected += (i == 51 ? "" : "\n") + std::to_string(i) + "\n";
        }
    }
    EXPECT_EQ(ring.read(), expected);
    EXPECT_EQ(ring.read(), expected);  // reading takes nothing out
}

TEST(LogRing, ConcurrentAppendsAreWholeEntries) {
    LogRing ring;
    const std::string line(1000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                ring.push(line);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        const std::string text = ring.read();
        // Each entry takes 1000 characters, its newline and one separator newline, hence the
        // stride of line.size() + 2.
        for (std::size_t at = 0; at < text.size(); at += line.size() + 2) {
            ASSERT_EQ(text.compare(at, line.size() + 1, line + "\n"), 0);
        }
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // 100 entries of 1001 characters plus 99 separators give 100'199.
    EXPECT_EQ(ring.read().size(), 100 * (line.size() + 1) + 99);
}

}  // namespace
}  // namespace service::hub
