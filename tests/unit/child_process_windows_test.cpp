// The Windows launch, end to end with the demo child and with real batch scripts: the command line
// the child receives, the handles it inherits, termination and its exit codes, the end of the
// standard-error stream, and batch arguments that must never turn into commands.
#ifdef _WIN32
#include "service/hub/command_line.hpp"
#include "service/hub/platform/child_process.hpp"
#include "service/hub/platform/program_file.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace service::hub {
namespace {

using platform::ChildProcess;
using platform::Launched;
using platform::PipeReader;
using platform::ProgramFile;

using testing::demo_path;
using testing::hex;

std::variant<Launched, std::string> launch(const std::string& path, const std::string& arg) {
    auto file = ProgramFile::open(path);
    if (!file) {
        return std::string{"cannot open " + path};
    }
    return platform::launch_child(*file, path, arg);
}

// Reads until the next LF (or the end), returning what came without the LF.
std::string read_line(PipeReader& reader) {
    std::string line;
    unsigned char byte = 0;
    while (reader.read({&byte, 1}).value_or(0) == 1 && byte != '\n') {
        line.push_back(static_cast<char>(byte));
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// Every line until every writer has closed the pipe.
std::vector<std::string> read_lines(PipeReader& reader) {
    std::vector<std::string> lines;
    const std::string text = testing::read_all(reader);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

// Launches, collects the whole standard error, then stops the child.
std::vector<std::string> run(const std::string& path, const std::string& arg) {
    auto launched = launch(path, arg);
    if (auto* failure = std::get_if<std::string>(&launched)) {
        ADD_FAILURE() << *failure;
        return {};
    }
    auto& child = std::get<Launched>(launched);
    auto lines = read_lines(child.stderr_reader);
    child.process.terminate_and_wait();
    return lines;
}

bool contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The pid the demo child reports with its "pid" command.
DWORD read_pid(PipeReader& reader) {
    const std::string line = read_line(reader);
    EXPECT_TRUE(line.starts_with("pid:")) << line;
    return line.starts_with("pid:") ? static_cast<DWORD>(std::stoul(line.substr(4))) : 0;
}

TEST(ChildProcessWindows, TheChildGetsExactlyTheQuotedCommandLine) {
    const std::string path = demo_path();
    const std::string tails[] = {
        "",
        " ",
        "two  blanks\tand a tab",
        R"(say "hi")",
        R"(back\slash\\ before "quote\")",
        R"(trailing backslashes\\)",
        "\xC3\xBCnicode \xE2\x82\xAC",
    };
    for (const auto& tail : tails) {
        const std::string arg = "args|cmdline|exit:0|" + tail;
        const auto lines = run(path, arg);
        EXPECT_TRUE(contains(lines, "argc:2")) << arg;
        EXPECT_TRUE(contains(lines, "argv[0]:" + hex(path))) << arg;
        EXPECT_TRUE(contains(lines, "argv[1]:" + hex(arg))) << arg;
        EXPECT_TRUE(contains(lines, "cmdline:" + hex(program_command_line(path, arg)))) << arg;
    }
    // An empty argument still arrives as one (the demo child then lists its arguments).
    const auto lines = run(path, "");
    EXPECT_TRUE(contains(lines, "argc:2"));
    EXPECT_TRUE(contains(lines, "argv[1]:"));
}

TEST(ChildProcessWindows, AnImageNamedLikeABatchScriptStartsAsAnImage) {
    testing::TempDir dir;
    const auto program = (dir / "image.bat").string();
    std::filesystem::copy_file(demo_path(), program);
    const auto lines = run(program, "args");
    EXPECT_TRUE(contains(lines, "argv[0]:" + hex(program)));
    EXPECT_TRUE(contains(lines, "argv[1]:" + hex("args")));

    // A file that is neither an image nor named like a script is no program: the system says so.
    const auto text = (dir / "notes.exe").string();
    testing::write_file(text, "echo not a program\r\n");
    auto launched = launch(text, "x");
    ASSERT_TRUE(std::holds_alternative<std::string>(launched));
    EXPECT_TRUE(std::get<std::string>(launched).ends_with(" (os error 193)"))
        << std::get<std::string>(launched);
}

// Whether `value` in `process` is the same kernel object as `ours` in this process.
bool holds_same_object(HANDLE process, HANDLE ours) {
    HANDLE theirs = nullptr;
    if (!DuplicateHandle(process, ours, GetCurrentProcess(), &theirs, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return false;  // no such handle in the child
    }
    // Same object: both handles see every change of the event's state.
    bool same = true;
    for (const bool state : {true, false, true}) {
        state ? SetEvent(ours) : ResetEvent(ours);
        same = same && (WaitForSingleObject(theirs, 0) == WAIT_OBJECT_0) == state;
    }
    CloseHandle(theirs);
    return same;
}

TEST(ChildProcessWindows, OnlyTheStandardHandlesAreInherited) {
    // An inheritable handle, as a library of the service might leave one lying around.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);

    // The probe works: a plain creation that inherits everything passes the event on.
    const std::string path = demo_path();
    std::wstring plain_line = L"\"" + std::filesystem::path{path}.wstring() + L"\" sleep:60000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION plain{};
    ASSERT_TRUE(CreateProcessW(std::filesystem::path{path}.c_str(), plain_line.data(), nullptr,
                               nullptr, TRUE, 0, nullptr, nullptr, &startup, &plain));
    EXPECT_TRUE(holds_same_object(plain.hProcess, event));
    TerminateProcess(plain.hProcess, 1);
    WaitForSingleObject(plain.hProcess, INFINITE);
    CloseHandle(plain.hThread);
    CloseHandle(plain.hProcess);

    auto launched = launch(path, "pid|sleep:60000");
    ASSERT_TRUE(std::holds_alternative<Launched>(launched)) << std::get<std::string>(launched);
    auto& child = std::get<Launched>(launched);
    const HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, read_pid(child.stderr_reader));
    ASSERT_NE(process, nullptr);
    EXPECT_FALSE(holds_same_object(process, event));
    CloseHandle(process);
    child.process.terminate_and_wait();
    CloseHandle(event);
}

// The exit code of a child that the test can still look at after the launch's handles are gone.
DWORD exit_code_after_stop(const std::string& arg) {
    auto launched = launch(demo_path(), "pid|" + arg);
    if (!std::holds_alternative<Launched>(launched)) {
        ADD_FAILURE() << std::get<std::string>(launched);
        return 0;
    }
    auto& child = std::get<Launched>(launched);
    const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                       read_pid(child.stderr_reader));
    EXPECT_NE(process, nullptr);
    // The end of the stream: the child has gone (or is stopped below).
    read_lines(child.stderr_reader);
    child.process.terminate_and_wait();
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);  // already reaped by the stop
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    CloseHandle(process);
    return code;
}

TEST(ChildProcessWindows, StopTerminatesWithExitCodeOneOrKeepsTheChildsOwn) {
    EXPECT_EQ(exit_code_after_stop("exit:3"), 3U);
    // A sleeping child is ended by the stop, and its stream with it.
    auto launched = launch(demo_path(), "pid|sleep:60000");
    ASSERT_TRUE(std::holds_alternative<Launched>(launched));
    auto& child = std::get<Launched>(launched);
    const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                       read_pid(child.stderr_reader));
    ASSERT_NE(process, nullptr);
    child.process.terminate_and_wait();
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 1U);
    CloseHandle(process);
    EXPECT_EQ(read_lines(child.stderr_reader), std::vector<std::string>{});
    child.process.terminate_and_wait();  // owns nothing any more: a no-op
}

TEST(ChildProcessWindows, AZeroByteWriteIsNotTheEndOfTheStream) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    PipeReader reader{reinterpret_cast<platform::NativeHandle>(read_end)};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(write_end, "", 0, &written, nullptr));
    ASSERT_TRUE(WriteFile(write_end, "after\n", 6, &written, nullptr));
    CloseHandle(write_end);
    EXPECT_EQ(read_lines(reader), std::vector<std::string>{"after"});
}

TEST(ChildProcessWindows, NulInTheArgumentCreatesNothing) {
    auto launched = launch(demo_path(), std::string{"err:a\0b", 7});
    ASSERT_TRUE(std::holds_alternative<std::string>(launched));
    EXPECT_EQ(std::get<std::string>(launched), "nul byte found in provided data");
}

// Batch scripts run through the command interpreter, in a folder whose name holds operators.
class BatchScript : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(folder_); }

    std::string write_script(std::string_view name, std::string_view body) {
        const auto path = folder_ / name;
        testing::write_file(path, body);
        return path.string();
    }

    testing::TempDir dir_;
    std::filesystem::path folder_ = dir_ / "a&b (c)";
};

TEST_F(BatchScript, TheArgumentArrivesAsOneQuotedWord) {
    const std::string script =
        write_script("echo-arg.CMD", "@echo off\r\necho arg=[%1]>&2\r\necho second=[%2]>&2\r\n");
    struct Case {
        std::string arg;
        std::string echoed;
    };
    const Case cases[] = {
        {"plain", "arg=[plain]"},
        {"two words", R"(arg=["two words"])"},
        {"a,b;c=d", R"(arg=["a,b;c=d"])"},
        {"&echo INJECTED 1>&2", R"(arg=["&echo INJECTED 1>&2"])"},
        {"|echo INJECTED 1>&2", R"(arg=["|echo INJECTED 1>&2"])"},
        {"^&echo INJECTED", R"(arg=["^&echo INJECTED"])"},
        {")&echo INJECTED", R"(arg=[")&echo INJECTED"])"},
        {"", R"(arg=[""])"},
    };
    for (const auto& c : cases) {
        const auto lines = run(script, c.arg);
        EXPECT_TRUE(contains(lines, c.echoed)) << c.arg << ": " << ::testing::PrintToString(lines);
        EXPECT_TRUE(contains(lines, "second=[]")) << c.arg;
        for (const auto& line : lines) {
            EXPECT_FALSE(line.starts_with("INJECTED")) << c.arg;
        }
    }
}

TEST_F(BatchScript, ArgumentsThatWouldEscapeTheQuotingAreRefused) {
    const std::string script = write_script("run.bat", "@echo off\r\necho ran>&2\r\n");
    for (const std::string arg :
         {R"("&echo INJECTED 1>&2&")", "%COMSPEC%", "a\r\necho INJECTED", R"(a"b)"}) {
        auto launched = launch(script, arg);
        ASSERT_TRUE(std::holds_alternative<std::string>(launched)) << arg;
        EXPECT_EQ(std::get<std::string>(launched), "batch file arguments are invalid");
    }
    // The same script runs with a harmless argument.
    EXPECT_TRUE(contains(run(script, "fine"), "ran"));
}

TEST_F(BatchScript, TheScriptCannotBeChangedWhileTheInterpreterRunsIt) {
    const auto go = folder_ / "go";
    // The script waits, napping in the demo child, until the test lets it end.
    const std::string script =
        write_script("wait.bat", "@echo off\r\necho up>&2\r\n:wait\r\nif exist \"" + go.string() +
                                     "\" goto done\r\n\"" + demo_path() +
                                     "\" sleep:20\r\ngoto wait\r\n:done\r\n" + "echo done>&2\r\n");
    auto launched = launch(script, "x");
    ASSERT_TRUE(std::holds_alternative<Launched>(launched)) << std::get<std::string>(launched);
    auto& child = std::get<Launched>(launched);
    // Whatever fails below, the script is let go and stopped.
    struct Release {
        const std::filesystem::path& go;
        ChildProcess& process;
        ~Release() {
            testing::write_file(go, "");
            process.terminate_and_wait();
        }
    } release{go, child.process};

    const auto try_write = [&] {
        const HANDLE writer = CreateFileW(std::filesystem::path{script}.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writer == INVALID_HANDLE_VALUE) {
            return false;
        }
        CloseHandle(writer);
        return true;
    };
    ASSERT_EQ(read_line(child.stderr_reader), "up");
    EXPECT_FALSE(try_write());
    testing::write_file(go, "");
    EXPECT_EQ(read_lines(child.stderr_reader), std::vector<std::string>{"done"});
    child.process.terminate_and_wait();
    EXPECT_TRUE(try_write());  // the interpreter has ended, and the hold with it
}

}  // namespace
}  // namespace service::hub
#endif
