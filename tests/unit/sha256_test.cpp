// SHA-256 from the platform, and the gate's file hashing, against known digests: hand-picked
// inputs, files at the 4096-byte read boundaries, and NIST's CAVP byte-oriented vectors where
// Debian's python3-cryptography-vectors package is installed.
#include "service/hub/platform/sha256.hpp"
#include "service/hub/digest_gate.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace service::hub {
namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so byte 0xab gives "ab" and the
// order of bytes is kept.
std::string hex(const platform::Sha256::Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

// One-shot digest as hex text. A failed create, update or finish is recorded as a test failure and
// yields an empty string, which never equals an expected digest.
std::string sha256(std::string_view bytes) {
    auto sha = platform::Sha256::create();
    EXPECT_TRUE(sha);
    if (!sha) {
        return {};
    }
    EXPECT_TRUE(sha->update({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
    const auto digest = sha->finish();
    EXPECT_TRUE(digest);
    return digest ? hex(*digest) : std::string{};
}

// Reads the text two digits at a time. An odd final digit is dropped, and std::stoi throws on a
// pair that is not hex.
std::string unhex(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string{text.substr(i, 2)}, nullptr, 16)));
    }
    return bytes;
}

struct Known {
    std::string input;
    std::string digest;
};

// Pairs of input and expected hex digest. The last input has a million bytes, so it spans many
// blocks of the hash and many reads of the file digest.
const Known known[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigests) {
    for (const auto& k : known) {
        EXPECT_EQ(sha256(k.input), k.digest) << k.input.size() << " bytes";
    }
}

// 10000 bytes go in as 30 pieces of 333 bytes and a last piece of 10 (10000 - 9990). The piece
// edges therefore fall inside blocks, and the result must match the one-shot digest.
TEST(Sha256, PiecesMakeTheSameDigestAsTheWhole) {
    const std::string input(10000, 'q');
    auto sha = platform::Sha256::create();
    ASSERT_TRUE(sha);
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    for (std::size_t at = 0; at < input.size(); at += 333) {
        ASSERT_TRUE(sha->update({bytes + at, std::min<std::size_t>(333, input.size() - at)}));
    }
    EXPECT_EQ(hex(*sha->finish()), sha256(input));
}

// file_digest_text is checked against the fixed digests here and against sha256 of the same bytes
// below.
TEST(FileDigest, MatchesKnownDigestsAtReadBoundaries) {
    testing::TempDir dir;
    for (const auto& k : known) {
        testing::write_file(dir / "known", k.input);
        EXPECT_EQ(file_digest_text((dir / "known").string()), k.digest) << k.input.size();
    }
    // Files of whole multiples of the 4096-byte read, and one byte either side.
    for (const std::size_t size : {4096u, 4095u, 4097u, 3u * 4096u, 3u * 4096u + 1u}) {
        // The bytes vary with position (i * 7 + 1, cut to a char), so a skipped, repeated or
        // reordered chunk would change the digest.
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i * 7 + 1);
        }
        testing::write_file(dir / "sized", bytes);
        const std::string text = file_digest_text((dir / "sized").string());
        EXPECT_EQ(text, sha256(bytes)) << size;
        EXPECT_EQ(text.size(), 64u);
    }
}

// NIST CAVP SHA-256 byte-oriented vectors, as Debian installs them.
std::filesystem::path cavp_folder() {
    // The environment variable points the test at vectors installed somewhere other than the
    // default folder.
    if (const char* folder = std::getenv("VORPA_SHA2_VECTORS")) {
        return folder;
    }
    return "/usr/lib/python3/dist-packages/cryptography_vectors/hashes/SHA2";
}

TEST(Sha256, NistCavpVectors) {
    int checked = 0;
    for (const char* name : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
        // A missing file is skipped rather than failed, so the test runs only where the vectors
        // exist.
        std::ifstream in{cavp_folder() / name};
        if (!in) {
            continue;
        }
        std::string line;
        std::size_t bits = 0;
        std::string message;
        while (std::getline(in, line)) {
            // Drops the carriage return of a CRLF line end, which would otherwise end up inside
            // the hex text.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.starts_with("Len = ")) {
                bits = std::stoul(line.substr(6));
            } else if (line.starts_with("Msg = ")) {
                // When Len is 0 the Msg line is ignored and the message is empty, so the
                // byte-length check below holds for that record.
                message = bits == 0 ? std::string{} : unhex(line.substr(6));
            } else if (line.starts_with("MD = ")) {
                // ASSERT ends the test at the first record whose decoded length disagrees with its
                // Len line.
                ASSERT_EQ(message.size() * 8, bits) << name;
                EXPECT_EQ(sha256(message), line.substr(5)) << name << " Len = " << bits;
                ++checked;
            }
        }
    }
    // Finding no vectors at all is a skip, not a pass. Once any are read, the exact count catches
    // a file that was only partly parsed.
    if (checked == 0) {
        GTEST_SKIP() << "NIST CAVP vectors not found (python3-cryptography-vectors)";
    }
    EXPECT_EQ(checked, 129);
}

}  // namespace
}  // namespace service::hub
