// The launched child at the operating-system level: creating it with its one argument and a new
// pipe on its standard error, reading that pipe, and terminating and reaping it. The child gets the
// service's standard input and output, the pipe's write end as standard error, and no other
// handle or descriptor of the service.
#pragma once

#include "service/hub/platform/native_handle.hpp"
#include "service/hub/platform/owned_handle.hpp"
#include "service/hub/platform/program_file.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace service::hub::platform {

// The service's read end of a child's standard-error pipe. Owned by one thread; closes on
// destruction, after which the child's further writes to standard error fail.
class PipeReader {
  public:
    // Takes ownership of a pipe's read end (also how tests wrap a pipe of their own).
    explicit PipeReader(NativeHandle read_end) noexcept : handle_{read_end} {}

    PipeReader(PipeReader&& other) noexcept = default;
    PipeReader& operator=(PipeReader&& other) noexcept = default;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() = default;

    // Blocks until data arrives, every writer has closed the pipe, or an error occurs. Returns the
    // number of bytes read, 0 at the end of the stream (a broken pipe included), nullopt on any
    // other error.
    std::optional<std::size_t> read(std::span<unsigned char> buffer);

  private:
    OwnedHandle handle_;
};

// A launched child process. Owns its process (and, on Windows, primary-thread) handle and releases
// them on destruction without touching the process.
class ChildProcess {
  public:
    // Linux: `process` is the pid and `thread` stays no_handle. Windows: the two handles.
    ChildProcess(NativeHandle process, NativeHandle thread) noexcept;

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Terminates the process (Windows: exit code 1; Linux: SIGKILL), ignoring that it may already
    // have ended, then waits for it without a time limit (Linux: reaps it). Every failure is
    // ignored. Afterwards the object owns nothing.
    void terminate_and_wait() noexcept;

  private:
    NativeHandle pid_ = no_handle;  // Linux only: reaped by terminate_and_wait, never closed
    OwnedHandle process_;           // Windows only
    OwnedHandle thread_;            // Windows only
};

struct Launched {
    ChildProcess process;
    PipeReader stderr_reader;
};

// Starts `program` (its launch_handle()) so that the child sees exactly two arguments: `path` as
// it was given, then `arg`. Neither text holds NUL (the caller checks). Returns the child and the
// read end of its standard-error pipe, or the launch failure text (an operating system error as
// os_error_text renders it, or a fixed text).
std::variant<Launched, std::string> launch_child(ProgramFile& program, const std::string& path,
                                                 const std::string& arg);

}  // namespace service::hub::platform
