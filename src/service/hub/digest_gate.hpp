// The digest gate: a program may launch only when the SHA-256 of its file equals the expected
// digest. The file is opened once and hashed through the same open file that is later launched;
// where the platform cannot keep writers out of it, the hashed bytes are pinned in a private
// sealed copy that is hashed again, so the bytes that run are always bytes that were checked.
// Any failure to open or read gives the empty digest text; why it failed is never told.
#pragma once

#include "service/hub/platform/program_file.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace service::hub {

inline constexpr std::size_t digest_read_size = 4096;

struct FileDigest {
    std::string text;    // 64 lower-case hexadecimal characters
    std::uint64_t size;  // bytes hashed
};

// Hashes from the file's current position to its end in reads of 4096 bytes. nullopt on any
// read or hashing failure.
std::optional<FileDigest> file_digest(platform::ProgramFile& file);

// The digest text of the file at `path`, or the empty text when it cannot be opened or read.
std::string file_digest_text(const std::string& path);

// "The SHA256 hash of the program requesting execution is: <digest text>. The helper program only
// allows execution of applications with the SHA256 hash: <expected digest>."
std::string refusal_text(std::string_view digest_text);

// Either the opened, pinned program that may be launched, or the refusal text.
using GateResult = std::variant<platform::ProgramFile, std::string>;

// The whole gate for `path`: open, hash, compare, pin.
GateResult pass_gate(const std::string& path);

// The gate's last step, for a file whose first `size` bytes just hashed to the expected digest:
// pins them and, where that made a copy, checks the copy's digest too.
GateResult pin_checked(platform::ProgramFile file, std::uint64_t size);

}  // namespace service::hub
