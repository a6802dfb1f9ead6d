// The Linux launch at the platform level: what execveat on the pinned copy does with interpreter
// scripts and with files that are no program at all.
#ifndef _WIN32
#include "service/hub/platform/child_process.hpp"
#include "service/hub/platform/program_file.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <variant>

namespace service::hub {
namespace {

// Opens and pins a file the way the gate does (its digest is not checked here).
platform::ProgramFile pinned(const std::filesystem::path& path, std::string_view content) {
    testing::write_file(path, content);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    auto file = platform::ProgramFile::open(path.string());
    EXPECT_TRUE(file);
    EXPECT_EQ(file->pin_content(content.size()), platform::ProgramFile::Pinned::as_copy);
    return std::move(*file);
}

using testing::read_all;

// The kernel hands a script to its interpreter as /dev/fd/N, so the sealed copy must stay open
// in the child: the copy, and nothing else, is what the interpreter reads.
TEST(LinuxLaunch, InterpreterScriptsRunFromThePinnedCopy) {
    testing::TempDir dir;
    auto file = pinned(dir / "script", "#!/bin/sh\necho \"script ran with [$1]\" >&2\n");
    std::filesystem::remove(dir / "script");  // only the copy is left to run
    auto launched = platform::launch_child(file, (dir / "script").string(), "one arg");
    auto* child = std::get_if<platform::Launched>(&launched);
    ASSERT_TRUE(child) << std::get<std::string>(launched);
    EXPECT_EQ(read_all(child->stderr_reader), "script ran with [one arg]\n");
    child->process.terminate_and_wait();
}

TEST(LinuxLaunch, AnExecFailureIsReportedAndTheChildReaped) {
    testing::TempDir dir;
    auto file = pinned(dir / "text", "just some text, no program\n");
    auto launched = platform::launch_child(file, (dir / "text").string(), "");
    ASSERT_TRUE(std::holds_alternative<std::string>(launched));
    EXPECT_EQ(std::get<std::string>(launched), "Exec format error (os error 8)");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace service::hub
#endif
