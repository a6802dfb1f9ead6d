// Windows handles. Functions report failure either as INVALID_HANDLE_VALUE (which is no_handle) or
// as a null handle, depending on the function, so both mean "no handle" and neither is closed.
#include "service/hub/platform/owned_handle.hpp"

#include <windows.h>

namespace service::hub::platform {

NativeHandle OwnedHandle::adopt(NativeHandle handle) noexcept {
    return handle == 0 ? no_handle : handle;
}

void OwnedHandle::close_native(NativeHandle handle) noexcept {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace service::hub::platform
