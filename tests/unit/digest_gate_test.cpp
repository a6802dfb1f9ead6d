// The digest gate: what it refuses, the exact refusal text, and (Linux) that it never blocks on or
// opens anything but a regular file.
#include "service/hub/digest_gate.hpp"
#include "service/hub/expected_digest.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <variant>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace service::hub {
namespace {

// Returns the refusal text, or "<passed>" when the gate lets the file through. No refusal equals
// that marker, so a wrong pass fails the comparison instead of crashing on the variant.
std::string refusal_of(const std::string& path) {
    auto result = pass_gate(path);
    auto* text = std::get_if<std::string>(&result);
    return text ? *text : "<passed>";
}

TEST(DigestGate, RefusalTextNamesBothDigests) {
    const std::string tail =
        ". The helper program only allows execution of applications with the "
        "SHA256 hash: " +
        std::string{expected_digest} + ".";
    // The observed digest comes first and the permitted one second. With nothing read, the
    // observed part is empty.
    EXPECT_EQ(refusal_text(""), "The SHA256 hash of the program requesting execution is: " + tail);
    EXPECT_EQ(refusal_text("ab12"),
              "The SHA256 hash of the program requesting execution is: ab12" + tail);
    // 64 characters are the 32 bytes of a SHA-256 digest written in hex.
    EXPECT_EQ(expected_digest.size(), 64u);
}

TEST(DigestGate, RefusesWhatCannotBeReadWithAnEmptyDigest) {
    testing::TempDir dir;
    const std::string empty_digest = refusal_text("");
    EXPECT_EQ(refusal_of((dir / "missing").string()), empty_digest);
    // A directory is refused like a missing file, with no digest.
    EXPECT_EQ(refusal_of(dir.path().string()), empty_digest);  // a directory
    EXPECT_EQ(refusal_of(""), empty_digest);
    testing::write_file(dir / "file", "x");
    // The explicit length is needed because a bare "\0" literal would append nothing. These two
    // cases show that the path is not cut at the NUL to name the existing "file".
    EXPECT_EQ(refusal_of((dir / "file").string() + std::string{"\0", 1}), empty_digest);
    EXPECT_EQ(refusal_of((dir / "file").string() + std::string{"\0tail", 5}), empty_digest);
}

TEST(DigestGate, RefusesOtherFilesWithTheirDigest) {
    testing::TempDir dir;
    testing::write_file(dir / "empty", "");
    EXPECT_EQ(refusal_of((dir / "empty").string()),
              refusal_text("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    testing::write_file(dir / "abc.exe", "abc");
    EXPECT_EQ(refusal_of((dir / "abc.exe").string()),
              refusal_text("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(DigestGate, PassesThePermittedBytesUnderAnyNameAndRefusesOneChangedByte) {
    const auto demo = std::filesystem::current_path() / VORPA_DEMO_CHILD_NAME;
    // The comparison is done on contents, so the test can only run when the demo child is the
    // permitted program.
    if (file_digest_text(demo.string()) != expected_digest) {
        GTEST_SKIP() << "this build permits another program than the demo child";
    }
    testing::TempDir dir;
    std::string bytes = testing::read_file(demo);
    // A copy under another name and extension must pass too: only the bytes decide.
    testing::write_file(dir / "renamed.txt", bytes);
    EXPECT_TRUE(std::holds_alternative<platform::ProgramFile>(pass_gate(demo.string())));
    EXPECT_TRUE(
        std::holds_alternative<platform::ProgramFile>(pass_gate((dir / "renamed.txt").string())));

    // Flips the lowest bit of one middle byte. Its digest must still be 64 lowercase hex
    // characters and appear in the refusal.
    bytes[bytes.size() / 2] ^= 1;
    testing::write_file(dir / "changed", bytes);
    const std::string changed_digest = file_digest_text((dir / "changed").string());
    ASSERT_EQ(changed_digest.size(), 64u);
    EXPECT_NE(changed_digest, expected_digest);
    EXPECT_EQ(changed_digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(refusal_of((dir / "changed").string()), refusal_text(changed_digest));
}

#ifndef _WIN32
// Devices and FIFOs are refused without being opened: opening a FIFO for reading would wait for a
// writer forever. A gate that blocks is unblocked here by opening the write end, and fails.
TEST(DigestGate, RefusesFifosAndDevicesWithoutBlocking) {
    testing::TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs the gate on its own thread, so a blocking open turns into a timeout instead of hanging
    // the whole test run.
    auto gate = std::async(std::launch::async, [&] { return refusal_of(fifo.string()); });
    if (gate.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Because the gate already holds the read end, this non-blocking open succeeds and
        // releases the reader, so wait() returns.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        gate.wait();
        ::close(writer);
        FAIL() << "the gate blocked on a FIFO";
    }
    EXPECT_EQ(gate.get(), refusal_text(""));
    // These are character devices, and reading /dev/zero would never end. A prompt refusal with no
    // digest shows that neither was read.
    EXPECT_EQ(refusal_of("/dev/null"), refusal_text(""));
    EXPECT_EQ(refusal_of("/dev/zero"), refusal_text(""));
}

TEST(DigestGate, RefusesASymbolicLinkAsTheLastComponent) {
    testing::TempDir dir;
    testing::write_file(dir / "abc", "abc");
    std::filesystem::create_symlink(dir / "abc", dir / "link");
    // The target has readable contents, yet the refusal carries no digest, so a final symbolic
    // link is not followed.
    EXPECT_EQ(refusal_of((dir / "link").string()), refusal_text(""));
}
#endif

}  // namespace
}  // namespace service::hub
