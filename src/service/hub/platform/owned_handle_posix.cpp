// Linux handles are file descriptors; every negative value is "no descriptor". Errors of close are
// ignored: the descriptor is released whatever close reports, and retrying could close a
// descriptor that another thread has been given since.
#include "service/hub/platform/owned_handle.hpp"

#include <unistd.h>

namespace service::hub::platform {

NativeHandle OwnedHandle::adopt(NativeHandle handle) noexcept {
    return handle < 0 ? no_handle : handle;
}

void OwnedHandle::close_native(NativeHandle handle) noexcept {
    ::close(static_cast<int>(handle));
}

}  // namespace service::hub::platform
