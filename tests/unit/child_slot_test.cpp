// Launching, replacing and stopping the child with the demo child, end to end through the log
// ring: what reaches the child, what is captured, and (Linux) the safety of the launch itself: no
// descriptor leaks, no swapped file ever runs, no concurrent start leaves a child unrecorded.
#include "service/hub/child_slot.hpp"
#include "service/hub/digest_gate.hpp"
#include "service/hub/expected_digest.hpp"
#include "service/hub/log_ring.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace service::hub {
namespace {

const std::string nul_failure = "nul byte found in provided data";

using testing::demo_path;
using testing::hex;

// A text no other test writes, so that a test finds its own lines in the shared ring.
std::string token(std::string_view name) {
    static std::atomic<int> counter{0};
    return std::string{name} + "-" + std::to_string(++counter);
}

// The ring's messages, oldest first (the tests' messages hold no LF).
std::vector<std::string> messages() {
    std::vector<std::string> list;
    const std::string logs = read_logs();
    std::size_t at = 0;
    while (at < logs.size()) {
        const std::size_t end = logs.find("\n\n", at);
        if (end == std::string::npos) {
            list.push_back(logs.substr(at, logs.size() - at - 1));
            break;
        }
        list.push_back(logs.substr(at, end - at));
        at = end + 2;
    }
    return list;
}

bool has_message(std::string_view message) {
    for (const auto& m : messages()) {
        if (m == message) {
            return true;
        }
    }
    return false;
}

// Waits for a message to arrive. The limit is only there so that a broken build fails instead of
// hanging; nothing here depends on speed.
::testing::AssertionResult arrives(std::string_view message) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (has_message(message)) {
            return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionFailure() << "no log message \"" << message << "\"";
}

std::string start(std::string arg, std::string path = demo_path()) {
    return start_program(StartParams{std::move(path), std::move(arg)});
}

// One write of several lines, so that seeing the first proves the rest are in the pipe too.
std::string write_at_once(std::string_view bytes) {
    return "hex:" + hex(bytes);
}

#ifndef _WIN32
// Every child the service launched has been reaped: none running, none left as a zombie.
bool no_child_processes() {
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}
#endif

class ChildSlot : public ::testing::Test {
  protected:
    void SetUp() override {
        if (file_digest_text(demo_path()) != expected_digest) {
            GTEST_SKIP() << "this build permits another program than the demo child";
        }
    }
    void TearDown() override { stop_child(); }
};

TEST_F(ChildSlot, CapturesStandardErrorOnly) {
    const std::string out = token("stdout"), line = token("line"), crlf = token("crlf"),
                      last = token("last");
    EXPECT_EQ(start("out:" + out + "|err:" + line + "|crlf:" + crlf + "|raw:" + last), "");
    ASSERT_TRUE(arrives(last));  // the last line, without LF, once the child has ended
    EXPECT_TRUE(has_message(line));
    EXPECT_TRUE(has_message(crlf));
    EXPECT_FALSE(has_message(out));
}

TEST_F(ChildSlot, TheChildSeesItsPathAndExactlyOneArgument) {
    const std::string args[] = {
        "",  // the demo child prints its arguments for an empty one
        "args|exit:0|with blanks\tand a tab ",
        "args|exit:0|   ",
        "args|exit:0|\"quoted\" back\\slash\\\\ \\\"end\\",
        "args|exit:0|\xC3\xBCnicode \xE2\x82\xAC",
    };
    for (const auto& arg : args) {
        EXPECT_EQ(start(arg), "");
        ASSERT_TRUE(arrives("argv[1]:" + hex(arg))) << arg;
        EXPECT_TRUE(has_message("argv[0]:" + hex(demo_path())));
        EXPECT_TRUE(has_message("argc:2"));
    }
}

TEST_F(ChildSlot, StartReplacesTheRunningChild) {
    const std::string up = token("first-up"), partial = token("first-partial"),
                      second = token("second-up");
    EXPECT_EQ(start(write_at_once(up + "\n" + partial) + "|sleep:60000"), "");
    ASSERT_TRUE(arrives(up));
    EXPECT_EQ(start("err:" + second + "|sleep:60000"), "");
    // The first child was terminated: its unfinished line arrives with the end of its pipe.
    EXPECT_TRUE(arrives(partial));
    EXPECT_TRUE(arrives(second));
    EXPECT_EQ(stop_child(), "");
#ifndef _WIN32
    EXPECT_TRUE(no_child_processes());
#endif
}

TEST_F(ChildSlot, StopTwiceAndStopAfterTheChildExited) {
    EXPECT_EQ(stop_child(), "");  // nothing recorded
    const std::string done = token("done");
    EXPECT_EQ(start("err:" + done + "|exit:3"), "");
    ASSERT_TRUE(arrives(done));
    EXPECT_EQ(stop_child(), "");  // reaps the child that ended by itself
    EXPECT_EQ(stop_child(), "");
#ifndef _WIN32
    EXPECT_TRUE(no_child_processes());
#endif
}

TEST_F(ChildSlot, NulInTheArgumentStopsThePreviousChildAndFails) {
    const std::string up = token("nul-up"), partial = token("nul-partial");
    EXPECT_EQ(start(write_at_once(up + "\n" + partial) + "|sleep:60000"), "");
    ASSERT_TRUE(arrives(up));
    EXPECT_EQ(start(std::string{"err:x\0y", 7}), nul_failure);
    EXPECT_TRUE(arrives(partial));
    EXPECT_TRUE(has_message(nul_failure));
#ifndef _WIN32
    EXPECT_TRUE(no_child_processes());
#endif
}

TEST_F(ChildSlot, AGrandchildKeepsThePipeAndItsLinesStillArrive) {
    const std::string early = token("grand-early"), late = token("grand-late"),
                      next = token("next-child");
    // The child starts a grandchild on the same standard error and ends at once.
    EXPECT_EQ(start("spawn:err:" + early + "|sleep:300|err:" + late), "");
    ASSERT_TRUE(arrives(early));
    EXPECT_EQ(start("err:" + next), "");
    EXPECT_TRUE(arrives(next));
    EXPECT_TRUE(arrives(late));
}

TEST_F(ChildSlot, LongLinesAndInvalidUtf8NeitherStallNorEndTheCapture) {
    const std::string after = token("after");
    EXPECT_EQ(start("long:300000|hex:" + hex("bad\xE9\n") + "|err:" + after), "");
    ASSERT_TRUE(arrives(after));  // the child was never left blocked on a full pipe
    EXPECT_TRUE(has_message("bad\xEF\xBF\xBD"));
    std::string cut;
    for (std::size_t i = 0; i < 64 * 1024; ++i) {
        cut.push_back(static_cast<char>('0' + i % 10));
    }
    EXPECT_TRUE(has_message(cut));
}

#ifndef _WIN32
TEST_F(ChildSlot, NoDescriptorOfTheServiceReachesTheChild) {
    // An inheritable descriptor, as a library might leave one; it must still not leak.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    const std::string done = token("fds-done");
    EXPECT_EQ(start("fds|err:" + done), "");
    ::close(inheritable);
    ASSERT_TRUE(arrives(done));
    std::string expected = "fds:";
    for (int fd = 0; fd < 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) {
            expected += std::to_string(fd) + ",";
        }
    }
    expected += "2";
    const auto list = messages();
    auto it = std::find(list.rbegin(), list.rend(), done);
    it = std::find_if(it, list.rend(), [](const std::string& m) { return m.starts_with("fds:"); });
    ASSERT_NE(it, list.rend());
    EXPECT_EQ(*it, expected);
}

TEST_F(ChildSlot, ALaunchFailureIsRepliedAndLogged) {
    testing::TempDir dir;
    const auto program = dir / "not-executable";
    std::filesystem::copy_file(demo_path(), program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_read);
    const std::string failure = "Permission denied (os error 13)";
    EXPECT_EQ(start("err:never", program.string()), failure);
    EXPECT_TRUE(has_message(failure));
}

// The swap race: between hashing and launching, someone changes what `path` names or the bytes
// of the file itself. Whatever they do, only the hashed bytes ever run.
class SwapRace : public ChildSlot {
  protected:
    void SetUp() override {
        ChildSlot::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::filesystem::copy_file(demo_path(), program_);
        evil_ = "#!/bin/sh\necho " + swapped_ + " >&2\n";
        testing::write_file(dir_ / "evil", evil_);
        std::filesystem::permissions(dir_ / "evil", std::filesystem::perms::owner_all);
    }

    // Opens and hashes the program as the gate does, leaving it to the test to interfere.
    std::pair<platform::ProgramFile, std::uint64_t> hashed() {
        auto file = platform::ProgramFile::open(program_.string());
        EXPECT_TRUE(file);
        auto digest = file_digest(*file);
        EXPECT_TRUE(digest && digest->text == expected_digest);
        return {std::move(*file), digest ? digest->size : 0};
    }

    // Overwrites the start of the program file where it lies: same inode, same length.
    void write_in_place() {
        const int fd = ::open(program_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, evil_.data(), evil_.size(), 0), static_cast<ssize_t>(evil_.size()));
        ::close(fd);
    }

    // Launches what passed and checks that the demo child, not the swapped program, ran.
    void expect_only_hashed_bytes_run(GateResult gate) {
        auto* file = std::get_if<platform::ProgramFile>(&gate);
        ASSERT_TRUE(file) << std::get<std::string>(gate);
        const std::string ran = token("hashed-ran");
        EXPECT_EQ(launch_program(std::move(*file), {program_.string(), "err:" + ran}), "");
        EXPECT_TRUE(arrives(ran));
        EXPECT_FALSE(has_message(swapped_));
    }

    testing::TempDir dir_;
    std::filesystem::path program_ = dir_ / "program";
    std::string swapped_ = token("swapped-ran");
    std::string evil_;
};

TEST_F(SwapRace, AWriteBeforeTheCopyIsRefusedWithTheDigestOfWhatWouldRun) {
    auto [file, size] = hashed();
    write_in_place();
    auto gate = pin_checked(std::move(file), size);
    ASSERT_TRUE(std::holds_alternative<std::string>(gate));
    const std::string now = file_digest_text(program_.string());
    EXPECT_EQ(std::get<std::string>(gate), refusal_text(now));
    EXPECT_NE(now, expected_digest);
}

TEST_F(SwapRace, AWriteAfterTheCopyChangesNothing) {
    auto [file, size] = hashed();
    auto gate = pin_checked(std::move(file), size);
    write_in_place();
    expect_only_hashed_bytes_run(std::move(gate));
}

TEST_F(SwapRace, RenamingAnotherFileOntoThePathChangesNothing) {
    auto [file, size] = hashed();
    std::filesystem::rename(dir_ / "evil", program_);
    expect_only_hashed_bytes_run(pin_checked(std::move(file), size));
}

TEST_F(SwapRace, ASymbolicLinkPutInPlaceChangesNothing) {
    auto [file, size] = hashed();
    std::filesystem::remove(program_);
    std::filesystem::create_symlink(dir_ / "evil", program_);
    expect_only_hashed_bytes_run(pin_checked(std::move(file), size));
}

// Many starts released at the same moment: every child but the last is stopped by the next
// start, the last by stop_child, and none is left running unrecorded.
TEST_F(ChildSlot, ConcurrentStartsLeaveNoUnrecordedChild) {
    constexpr int starts = 8;
    for (int round = 0; round < 3; ++round) {
        std::barrier ready{starts};
        std::vector<std::thread> threads;
        for (int i = 0; i < starts; ++i) {
            threads.emplace_back([&] {
                auto gate = pass_gate(demo_path());
                ready.arrive_and_wait();
                if (auto* file = std::get_if<platform::ProgramFile>(&gate)) {
                    EXPECT_EQ(launch_program(std::move(*file), {demo_path(), "sleep:20000"}), "");
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(stop_child(), "");
        ASSERT_TRUE(no_child_processes()) << "round " << round;
    }
}
#endif

}  // namespace
}  // namespace service::hub
