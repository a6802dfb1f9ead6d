// Cutting a child's standard error into log messages: line ends, the bound on one entry, U+FFFD
// for bytes that are not UTF-8, and reading a real pipe to its end.
#include "service/hub/capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace service::hub {
namespace {

using Messages = std::vector<std::string>;

const std::string fffd = "\xEF\xBF\xBD";

Messages cut(std::string_view bytes, std::size_t piece) {
    Messages messages;
    LineCutter cutter{[&](std::string line) { messages.push_back(std::move(line)); }};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        cutter.feed({data + at, std::min(piece, bytes.size() - at)});
    }
    cutter.finish();
    return messages;
}

// Every case is fed whole and one byte at a time: a read boundary never changes a message.
void expect_cut(std::string_view bytes, const Messages& expected) {
    EXPECT_EQ(cut(bytes, bytes.size() + 1), expected) << testing::PrintToString(bytes);
    EXPECT_EQ(cut(bytes, 1), expected) << testing::PrintToString(bytes) << " byte by byte";
}

TEST(LineCutter, LineEnds) {
    struct Case {
        std::string bytes;
        Messages messages;
    };
    const Case cases[] = {
        {"", {}},
        {"A\r\nB\n", {"A", "B"}},
        {"a\rb\n", {"a\rb"}},  // a lone CR stays
        {"\n", {""}},          // an empty line is a message
        {"\n\n", {"", ""}},
        {"X", {"X"}},          // the last line needs no LF
        {"X\r", {"X\r"}},      // ... and is taken unchanged
        {"A\r\r\n", {"A\r"}},  // one CR is removed, not more
        {" \tblanks stay\t \n", {" \tblanks stay\t "}},
        {std::string{"nul\0inside\n", 11}, {std::string{"nul\0inside", 10}}},
        {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\n", {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"}},
    };
    for (const auto& c : cases) {
        expect_cut(c.bytes, c.messages);
    }
}

// Bytes that are not UTF-8 become one U+FFFD per maximal invalid subsequence, and the capture
// goes on with the next line.
TEST(LineCutter, ReplacesInvalidUtf8AndGoesOn) {
    struct Case {
        std::string bytes;
        Messages messages;
    };
    const Case cases[] = {
        {"caf\xE9\nnext\n", {"caf" + fffd, "next"}},          // a legacy single-byte accent
        {"\x80\n", {fffd}},                                   // a lone continuation byte
        {"\xF0\x9F\x98\n", {fffd}},                           // a cut 4-byte sequence is one
        {"\xE2\x82\r\n", {fffd}},                             // ... and never eats the line end
        {"\xC0\xAF\n", {fffd + fffd}},                        // overlong forms
        {"\xED\xA0\x80\n", {fffd + fffd + fffd}},             // a surrogate
        {"\xF4\x90\x80\x80\n", {fffd + fffd + fffd + fffd}},  // above U+10FFFF
        {"\xE2\x28\xA1\n", {fffd + "(" + fffd}},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64\n",
         {"a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"}},
        {"end\xE2\x82", {"end" + fffd}},  // cut by the end of the stream
        {"\xFF\xFE\n", {fffd + fffd}},
    };
    for (const auto& c : cases) {
        expect_cut(c.bytes, c.messages);
    }
}

TEST(LineCutter, BoundsOneEntryAndDropsTheRestOfItsLine) {
    const std::string full(max_log_entry, 'a');
    expect_cut(full + "\nnext\n", {full, "next"});
    expect_cut(full + "b\nnext\n", {full, "next"});
    expect_cut(full + "\r\n", {full});  // the CR did not fit and is gone with the rest
    expect_cut(std::string(max_log_entry - 1, 'a') + "\r\n", {std::string(max_log_entry - 1, 'a')});
    expect_cut(std::string(3 * max_log_entry, 'c') + "\n", {std::string(max_log_entry, 'c')});
    // A code point that does not fit whole is dropped whole: the entry stays valid UTF-8.
    const std::string almost(max_log_entry - 2, 'a');
    expect_cut(almost + "\xE2\x82\xAC" + "z\n", {almost});
    // Replacement characters count against the bound like any other.
    const Messages replaced = cut(std::string(max_log_entry, '\xFF') + "\n", 8192);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].size(), max_log_entry / 3 * 3);
}

// A real pipe, written in pieces that straddle the 8192-byte reads, read to its end.
class TestPipe {
  public:
    TestPipe() {
#ifdef _WIN32
        HANDLE read_end = nullptr;
        EXPECT_TRUE(CreatePipe(&read_end, &write_end_, nullptr, 0));
        read_end_ = reinterpret_cast<platform::NativeHandle>(read_end);
#else
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end_ = fds[0];
        write_end_ = fds[1];
#endif
    }

    platform::PipeReader reader() {
        return platform::PipeReader{read_end_};
    }

    void write(std::string_view bytes) {
#ifdef _WIN32
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(write_end_, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                              nullptr));
#else
        ASSERT_EQ(::write(write_end_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
#endif
    }

    void close_write_end() {
#ifdef _WIN32
        CloseHandle(write_end_);
#else
        ::close(write_end_);
#endif
    }

  private:
    platform::NativeHandle read_end_ = platform::no_handle;
#ifdef _WIN32
    HANDLE write_end_ = nullptr;
#else
    int write_end_ = -1;
#endif
};

TEST(CaptureLines, ReadsAPipeToItsEnd) {
    TestPipe pipe;
    const std::string long_line(3 * capture_buffer_size + 5, 'L');
    const std::string too_long(max_log_entry + 100000, 'T');
    const std::string stream = "first\r\n" + long_line + "\n" + too_long + "\nbad\xE9\nlast";
    Messages messages;
    std::thread capture{[&, reader = CaptureReader{pipe.reader()}]() mutable {
        capture_lines(std::move(reader), [&](std::string line) { messages.push_back(line); });
    }};
    for (std::size_t at = 0; at < stream.size(); at += 5000) {
        pipe.write(std::string_view{stream}.substr(at, 5000));
    }
    pipe.close_write_end();
    capture.join();
    const Messages expected{"first", long_line, too_long.substr(0, max_log_entry), "bad" + fffd,
                            "last"};
    EXPECT_EQ(messages, expected);
}

}  // namespace
}  // namespace service::hub
