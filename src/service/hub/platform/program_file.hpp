// The program file: opened once by the digest gate, hashed through this object, and launched
// through the same object, so the bytes that were checked are the bytes that run. Opening refuses,
// without blocking and without contacting another machine, anything that is not a plain local
// file: a path holding NUL, a FIFO, a device, a directory, a remote share.
#pragma once

#include "service/hub/platform/native_handle.hpp"
#include "service/hub/platform/owned_handle.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace service::hub::platform {

class ProgramFile {
  public:
    // Opens an existing regular file for reading. Linux: O_RDONLY | O_NOFOLLOW | O_CLOEXEC, then a
    // regular-file check. Windows: read access, read sharing only (no write or delete sharing),
    // so nobody can change, rename or delete the file while this object holds it. A relative path
    // is resolved against the current directory. nullopt on any failure.
    static std::optional<ProgramFile> open(const std::string& utf8_path);

    ProgramFile(ProgramFile&& other) noexcept = default;
    ProgramFile& operator=(ProgramFile&& other) noexcept = default;
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;
    ~ProgramFile() = default;

    // Reads up to buffer.size() bytes from the current position, waiting for them. 0 = end of
    // file; nullopt = read error.
    std::optional<std::size_t> read(std::span<unsigned char> buffer);

    // How `pin_content` kept the hashed bytes from changing before the launch.
    enum class Pinned {
        in_place,  // the open already keeps writers out (Windows): nothing more to check
        as_copy,   // the first `size` bytes now live in a sealed private copy that launch_child
                   // runs; read() starts again at the copy's start and the caller must hash it
                   // again before trusting it (Linux)
        failed,    // the copy could not be made; treat like an unreadable file
    };

    // Called once, after the whole file was hashed and `size` bytes were read.
    Pinned pin_content(std::uint64_t size);

    // The file as opened. Platform code only.
    NativeHandle native_handle() const noexcept { return handle_.get(); }
    // What launch_child runs: the pinned copy where there is one, else the file. Platform code
    // only.
    NativeHandle launch_handle() const noexcept { return copy_ ? copy_.get() : handle_.get(); }

  private:
    explicit ProgramFile(NativeHandle handle) noexcept : handle_{handle} {}

    OwnedHandle handle_;
    OwnedHandle copy_;  // Linux only: the sealed copy of the content
};

}  // namespace service::hub::platform
