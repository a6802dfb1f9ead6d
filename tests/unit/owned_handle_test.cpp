// The handle owner closes exactly what it holds, once: a move hands the handle on, release gives it
// up unclosed, reset closes the old one, and a value that names nothing is never held.
#include "service/hub/platform/owned_handle.hpp"

#include <gtest/gtest.h>

#include <array>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace service::hub::platform {
namespace {

std::array<NativeHandle, 2> make_pipe() {
#ifdef _WIN32
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    return {reinterpret_cast<NativeHandle>(read_end), reinterpret_cast<NativeHandle>(write_end)};
#else
    std::array<int, 2> fds{-1, -1};
    EXPECT_EQ(::pipe(fds.data()), 0);
    return {fds[0], fds[1]};
#endif
}

bool is_open(NativeHandle handle) {
#ifdef _WIN32
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != 0;
#else
    return ::fcntl(static_cast<int>(handle), F_GETFD) != -1;
#endif
}

TEST(OwnedHandle, ClosesWhatItHoldsExactlyOnce) {
    const auto [first, second] = make_pipe();
    {
        OwnedHandle owner{first};
        OwnedHandle taker{std::move(owner)};
        EXPECT_FALSE(owner);
        EXPECT_EQ(owner.get(), no_handle);
        EXPECT_EQ(taker.get(), first);

        OwnedHandle other{second};
        other = std::move(taker);  // closes `second`, takes `first`
        EXPECT_FALSE(is_open(second));
        EXPECT_TRUE(is_open(first));
        OwnedHandle& same = other;
        other = std::move(same);  // a move onto itself keeps the handle
        EXPECT_TRUE(is_open(first));

        EXPECT_EQ(other.release(), first);
        EXPECT_FALSE(other);
    }
    EXPECT_TRUE(is_open(first));  // released, so left open

    OwnedHandle again{first};
    again.reset();
    EXPECT_FALSE(again);
    EXPECT_FALSE(is_open(first));
}

TEST(OwnedHandle, HoldsNothingForValuesThatNameNothing) {
    EXPECT_FALSE(OwnedHandle{});
    EXPECT_FALSE(OwnedHandle{no_handle});
#ifdef _WIN32
    // Some functions report failure with a null handle instead of INVALID_HANDLE_VALUE.
    const OwnedHandle null{0};
    EXPECT_FALSE(null);
    EXPECT_EQ(null.get(), no_handle);
#else
    EXPECT_FALSE(OwnedHandle{-2});
    // Descriptor 0 is a descriptor like any other.
    OwnedHandle zero{0};
    EXPECT_TRUE(zero);
    EXPECT_EQ(zero.release(), 0);
#endif
}

}  // namespace
}  // namespace service::hub::platform
