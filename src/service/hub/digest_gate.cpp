/*
 * Decides whether a program file may run by hashing it. file_digest streams the open file through
 * SHA-256 and returns the hex text and the byte count. pass_gate opens, hashes and compares that
 * one file, then hands it to pin_checked. pin_checked pins exactly the hashed byte count and, when
 * pinning made a copy, hashes that copy again. Every refusal goes through refusal_text.
 */
#include "service/hub/digest_gate.hpp"

#include "service/hub/expected_digest.hpp"
#include "service/hub/platform/sha256.hpp"

#include <array>
#include <span>

namespace service::hub {
namespace {

// Each byte becomes two digits, high nibble first: 0x3f gives "3f", so a 32-byte digest gives 64
// lower-case characters.
std::string hex_text(const platform::Sha256::Digest& digest) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

// An exact text comparison, so the expected digest must be written in the same lower-case form.
bool is_expected(const FileDigest& digest) {
    return digest.text == expected_digest;
}

}  // namespace

std::optional<FileDigest> file_digest(platform::ProgramFile& file) {
    auto sha = platform::Sha256::create();
    if (!sha) {
        return std::nullopt;
    }
    std::array<unsigned char, digest_read_size> buffer{};
    std::uint64_t size = 0;
    for (;;) {
        // A read of zero bytes is the end of the file; an empty file hashes to the digest of no
        // bytes with size 0.
        const auto count = file.read(buffer);
        if (!count) {
            return std::nullopt;
        }
        if (*count == 0) {
            break;
        }
        // Only the bytes this read returned are hashed, never the buffer's stale tail.
        if (!sha->update(std::span{buffer}.first(*count))) {
            return std::nullopt;
        }
        // The byte count is kept so that pinning covers exactly the bytes that were hashed.
        size += *count;
    }
    const auto digest = sha->finish();
    if (!digest) {
        return std::nullopt;
    }
    return FileDigest{hex_text(*digest), size};
}

std::string file_digest_text(const std::string& path) {
    auto file = platform::ProgramFile::open(path);
    if (!file) {
        return {};
    }
    auto digest = file_digest(*file);
    return digest ? std::move(digest->text) : std::string{};
}

std::string refusal_text(std::string_view digest_text) {
    std::string text = "The SHA256 hash of the program requesting execution is: ";
    text += digest_text;
    text += ". The helper program only allows execution of applications with the SHA256 hash: ";
    text += expected_digest;
    text += '.';
    return text;
}

GateResult pass_gate(const std::string& path) {
    auto file = platform::ProgramFile::open(path);
    if (!file) {
        return refusal_text({});
    }
    const auto digest = file_digest(*file);
    if (!digest) {
        return refusal_text({});
    }
    // A mismatch reports the digest actually computed; open and read failures report the empty
    // text.
    if (!is_expected(*digest)) {
        return refusal_text(digest->text);
    }
    // The same open file that was hashed moves on to be pinned and launched; it is never opened
    // again by path.
    return pin_checked(std::move(*file), digest->size);
}

GateResult pin_checked(platform::ProgramFile file, std::uint64_t size) {
    // Only in_place returns the file unchecked again; failed refuses, and as_copy falls through to
    // a second hash.
    switch (file.pin_content(size)) {
        case platform::ProgramFile::Pinned::in_place:
            return file;
        case platform::ProgramFile::Pinned::failed:
            return refusal_text({});
        case platform::ProgramFile::Pinned::as_copy:
            break;
    }
    // The copy is what will run, so it alone decides; a file written to since the first hash
    // is refused with the digest of the bytes that would have run.
    const auto copy = file_digest(file);
    if (!copy) {
        return refusal_text({});
    }
    if (!is_expected(*copy)) {
        return refusal_text(copy->text);
    }
    return file;
}

}  // namespace service::hub
