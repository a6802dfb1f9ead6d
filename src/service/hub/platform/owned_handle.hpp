// One owner for one operating-system handle: a file descriptor on Linux, a HANDLE on Windows. It
// closes what it holds exactly once, when it is destroyed or given another handle, and a move
// takes the handle along and leaves the source owning nothing. A value that names no object (-1,
// any negative descriptor, and on Windows also a null handle) is never held, so it is never closed.
// Process ids are not handles: they are reaped, never closed, and do not belong in here.
#pragma once

#include "service/hub/platform/native_handle.hpp"

#include <utility>

namespace service::hub::platform {

class OwnedHandle {
  public:
    OwnedHandle() noexcept = default;
    explicit OwnedHandle(NativeHandle handle) noexcept : handle_{adopt(handle)} {}

    OwnedHandle(OwnedHandle&& other) noexcept : handle_{other.release()} {}
    // reset(other.release()) leaves a handle moved onto itself in place.
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    // no_handle when nothing is held.
    NativeHandle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != no_handle; }

    // Gives up ownership without closing.
    NativeHandle release() noexcept { return std::exchange(handle_, no_handle); }

    // Closes the handle held, if any, and takes `handle` in its place.
    void reset(NativeHandle handle = no_handle) noexcept {
        const NativeHandle previous = std::exchange(handle_, adopt(handle));
        if (previous != no_handle) {
            close_native(previous);
        }
    }

  private:
    // Each platform's own: `handle`, or no_handle where it names no object.
    static NativeHandle adopt(NativeHandle handle) noexcept;
    static void close_native(NativeHandle handle) noexcept;

    NativeHandle handle_ = no_handle;
};

}  // namespace service::hub::platform
