// The child's command line: the C runtime quoting of the one argument, the recognition of batch
// scripts by name, and the command interpreter's escaping or refusal of a batch argument. On
// Windows the quoting is also read back with the system's own command-line splitter.
#include "service/hub/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

namespace service::hub {
namespace {

using namespace std::string_literals;

// One argument and the exact text expected after the quoted program path and its following space.
struct QuotingCase {
    std::string arg;
    std::string written;
};

// Backslashes matter only before a quote, whether a quote inside the argument or the closing quote
// added when the argument is empty or holds a space or tab. Before an inner quote each backslash
// is doubled and one more escapes the quote, so a\"b is written as a\\\"b. Before the closing
// quote each backslash is only doubled. Shell metacharacters pass through untouched.
const QuotingCase quoting_cases[] = {
    {"plain", "plain"},
    {"", R"("")"},
    {"two words", R"("two words")"},
    {"tab\there", "\"tab\there\""},
    {" ", R"(" ")"},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(a"b)", R"(a\"b)"},
    {R"(")", R"(\")"},
    {R"(a\b\c)", R"(a\b\c)"},
    {R"(a\"b)", R"(a\\\"b)"},
    {R"(a\\"b)", R"(a\\\\\"b)"},
    {R"(trail\)", R"(trail\)"},
    {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},
    {R"(two\\ trailing\\)", R"("two\\ trailing\\\\")"},
    {R"(\\server\share)", R"(\\server\share)"},
    {R"( \" )", R"(" \\\" ")"},
    {"&|<>^%!", "&|<>^%!"},
    {"gr\xc3\xbc\xc3\x9f dich", "\"gr\xc3\xbc\xc3\x9f dich\""},
};

TEST(CommandLine, QuotesTheArgumentForTheRuntimeParser) {
    for (const auto& c : quoting_cases) {
        // The path has no blank here, yet the expected text quotes it, so the program path is
        // quoted in every case.
        EXPECT_EQ(program_command_line(R"(C:\prog\child.exe)", c.arg),
                  R"("C:\prog\child.exe" )" + c.written)
            << "arg: " << c.arg;
    }
}

#ifdef _WIN32
// Converts in two calls: the first measures the UTF-16 length and the second fills a buffer of
// exactly that size. An empty input returns at once, because the conversion call rejects a length
// of zero.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), size);
    return wide;
}

TEST(CommandLine, SystemSplitterReadsBackPathAndArgument) {
    // The blank in this path makes the system splitter depend on the path quoting as well as the
    // argument quoting.
    const std::string path = R"(C:\Program Files\child.exe)";
    for (const auto& c : quoting_cases) {
        const std::wstring line = widen(program_command_line(path, c.arg));
        int count = 0;
        // The system allocates the returned array in one block, and the LocalFree call below
        // releases it.
        LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(argv, nullptr);
        // Exactly two entries: a blank or quote that escaped the quoting would split the argument
        // and show up as a third entry.
        ASSERT_EQ(count, 2) << "arg: " << c.arg;
        EXPECT_EQ(std::wstring(argv[0]), widen(path));
        EXPECT_EQ(std::wstring(argv[1]), widen(c.arg)) << "arg: " << c.arg;
        LocalFree(argv);
    }
}
#endif

TEST(CommandLine, RecognisesBatchScriptsByName) {
    struct Case {
        std::string_view path;
        bool batch;
    };
    // The extension is compared without regard to case, and trailing dots and spaces are ignored
    // ("x.BAT. ." counts). A longer extension, a trailing backslash or a name with no dot is not a
    // batch script.
    const Case cases[] = {
        {R"(C:\x\run.bat)", true},
        {R"(C:\x\run.cmd)", true},
        {R"(C:\x\RUN.BAT)", true},
        {R"(C:\x\run.CmD)", true},
        {R"(\\?\C:\x\run.bat)", true},
        {"run.bat.", true},
        {"x.BAT. .", true},
        {"run.cmd   ", true},
        {".bat", true},
        {R"(C:\x\run.exe)", false},
        {R"(C:\x\run.bat.exe)", false},
        {R"(C:\x\run.batch)", false},
        {R"(C:\x\runbat)", false},
        {R"(C:\x\run.bat\)", false},
        {"bat", false},
        {"...", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_batch_script(c.path), c.batch) << "path: " << c.path;
    }
}

TEST(CommandLine, BatchArgumentIsQuotedForTheInterpreter) {
    // The interpreter runs with /v:OFF, so !PATH! stays literal. The whole command sits inside one
    // extra pair of quotes for /s to strip, and the closing quote of that pair is appended in the
    // comparison below.
    const std::string prefix =
        R"("C:\Windows\system32\cmd.exe" /d /e:ON /v:OFF /s /c ""C:\s\run.bat" )";
    struct Case {
        std::string arg;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {R"(C:\dir\file.txt)", R"(C:\dir\file.txt)"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {"a,b", R"("a,b")"},
        {"a;b", R"("a;b")"},
        {"a=b", R"("a=b")"},
        {"tab\there", "\"tab\there\""},
        {"&calc", R"("&calc")"},
        {"a|b<c>d^e", R"("a|b<c>d^e")"},
        {"(x)", "\"(x)\""},
        {"!PATH!", R"("!PATH!")"},
        {"@echo", R"("@echo")"},
        {R"(trailing\)", R"(trailing\)"},
        {R"(C:\dir with blank\)", R"("C:\dir with blank\")"},
        {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
    };
    for (const auto& c : cases) {
        const auto line =
            batch_command_line(R"(C:\Windows\system32\cmd.exe)", R"(C:\s\run.bat)", c.arg);
        // An ASSERT failure leaves the test at once, so std::get never reaches a refusal.
        ASSERT_TRUE(std::holds_alternative<std::string>(line)) << "arg: " << c.arg;
        EXPECT_EQ(std::get<std::string>(line), prefix + c.written + "\"") << "arg: " << c.arg;
    }
}

TEST(CommandLine, RefusesWhatTheInterpreterWouldReadAsCommands) {
    const std::string_view cmd = R"(C:\Windows\system32\cmd.exe)";
    // These are refused with one fixed text instead of being escaped: any percent sign, any double
    // quote, CR, LF and other control bytes such as 0x1a, 0x07 and 0x7f.
    const std::string_view refused_args[] = {
        "%PATH%", "100%", R"("&calc)", R"(a"b)", R"(" & calc & ")", "line\r\nbreak", "a\nb",
        "a\rb",   "\x1a", "bell\x07",  "\x7f",
    };
    for (const auto arg : refused_args) {
        const auto line = batch_command_line(cmd, R"(C:\s\run.bat)", arg);
        ASSERT_TRUE(std::holds_alternative<CommandLineRefusal>(line)) << "arg: " << arg;
        EXPECT_EQ(std::get<CommandLineRefusal>(line).text, "batch file arguments are invalid");
    }
    // A percent sign in the script path is refused with its own text, separate from the argument
    // refusal.
    for (const auto script : {R"(C:\100%\run.bat)", R"(C:\%TEMP%\run.cmd)"}) {
        const auto line = batch_command_line(cmd, script, "plain");
        ASSERT_TRUE(std::holds_alternative<CommandLineRefusal>(line)) << "script: " << script;
        EXPECT_EQ(std::get<CommandLineRefusal>(line).text, "batch file path is invalid");
    }
}

}  // namespace
}  // namespace service::hub
