// The Windows program file: shares, devices, pipes and streams refused without being opened; every
// form of a local path opened; and the file held against writers, renames and deletes while the
// object lives.
#ifdef _WIN32
#include "service/hub/platform/program_file.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <string>

namespace service::hub {
namespace {

using platform::ProgramFile;

using testing::demo_path;
using testing::read_all;

TEST(ProgramFileWindows, RefusesSharesDevicesAndStreams) {
    const std::string demo = demo_path();  // "X:\...": an existing local file
    const std::string refused[] = {
        R"(\\server\share\program.exe)",
        "//server/share/program.exe",
        R"(\/server\share\program.exe)",
        R"(\\?\UNC\server\share\program.exe)",
        R"(\\?\GLOBALROOT\Device\Null)",
        R"(\\.\NUL)",
        R"(\\.\pipe\anything)",
        R"(\\.\)" + demo,  // the device namespace, even for a local file
        R"(\??\)" + demo,  // the object manager's namespace
        "//?/" + demo,
        "NUL",
        "nul.txt",
        R"(C:\some\folder\CON.log)",
        "COM1",
        "lpt3.exe",
        "conin$",
        "AUX .txt",
        demo + "::$DATA",  // an explicit stream of a file that exists
        demo + ":stream",
        "",
        std::string{"nul\0byte", 8},
        "\xff\xfe invalid UTF-8",
    };
    for (const auto& path : refused) {
        EXPECT_FALSE(ProgramFile::open(path)) << path;
    }
}

TEST(ProgramFileWindows, NeverConnectsToANamedPipe) {
    static std::atomic<int> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\vorpa-test-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter++);
    const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const std::string narrow(name.begin(), name.end());
    std::string forward = narrow;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    EXPECT_FALSE(ProgramFile::open(narrow));
    EXPECT_FALSE(ProgramFile::open(forward));
    // A client that had connected would show as connected (or as gone again).
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
    CloseHandle(server);
}

TEST(ProgramFileWindows, OpensALocalFileInEveryForm) {
    testing::TempDir dir;
    // A path longer than the classic limit, reached only through the long-path form.
    std::wstring deep = L"\\\\?\\" + dir.path().wstring();
    for (int i = 0; i < 6; ++i) {
        deep += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + i));
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
    }
    const std::wstring long_file = deep + L"\\program.exe";
    const HANDLE created = CreateFileW(long_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(created, "deep", 4, &written, nullptr));
    CloseHandle(created);
    const std::string long_plain(long_file.begin() + 4, long_file.end());
    ASSERT_GT(long_plain.size(), 300U);

    const std::string demo = demo_path();
    const std::string demo_bytes = testing::read_file(demo);
    std::string forward = demo;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    struct Case {
        std::string path;
        std::string bytes;
    };
    const Case cases[] = {
        {demo, demo_bytes},
        {VORPA_DEMO_CHILD_NAME, demo_bytes},  // relative to the current folder
        {forward, demo_bytes},
        {R"(\\?\)" + demo, demo_bytes},
        {demo + ". .", demo_bytes},  // trailing dots and blanks are dropped, as everywhere
        {long_plain, "deep"},
        {std::string(long_file.begin(), long_file.end()), "deep"},
    };
    for (const auto& c : cases) {
        auto file = ProgramFile::open(c.path);
        ASSERT_TRUE(file) << c.path;
        EXPECT_EQ(read_all(*file), c.bytes) << c.path;
        EXPECT_EQ(file->pin_content(c.bytes.size()), ProgramFile::Pinned::in_place);
    }
    EXPECT_FALSE(ProgramFile::open(dir.path().string()));  // a folder
}

TEST(ProgramFileWindows, HoldsTheFileAgainstWritersRenamesAndDeletes) {
    testing::TempDir dir;
    const auto program = dir / "program.exe";
    const auto other = dir / "other.exe";
    testing::write_file(program, "the checked bytes");
    testing::write_file(other, "other bytes");
    auto file = ProgramFile::open(program.string());
    ASSERT_TRUE(file);

    constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE writer = CreateFileW(program.c_str(), GENERIC_WRITE, share_all, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(program.c_str()));
    EXPECT_FALSE(MoveFileExW(other.c_str(), program.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(MoveFileW(program.c_str(), (dir / "renamed.exe").c_str()));
    // Other readers are welcome: the gate never keeps them out.
    const HANDLE reader = CreateFileW(program.c_str(), GENERIC_READ, share_all, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    EXPECT_EQ(read_all(*file), "the checked bytes");

    file.reset();
    EXPECT_TRUE(MoveFileExW(other.c_str(), program.c_str(), MOVEFILE_REPLACE_EXISTING));
}

}  // namespace
}  // namespace service::hub
#endif
