// Linux program file. Opening never blocks and never follows a symbolic link in the last path
// component: a first lstat turns away anything that is not a regular file before it is opened (so
// no device open runs its side effects), and the open itself is non-blocking with a second check
// on the descriptor, so a path swapped for a FIFO in between still cannot block the caller.
//
// Writers cannot be kept out of a file on Linux, so a file that passed the digest check is pinned
// by copying its hashed length into a sealed memfd: once sealed, nobody (the service included) can
// write, grow or shrink it. The gate hashes that copy again and launch_child executes the copy, so
// a write into the original between hashing and launch can only make the copy's digest differ,
// never make other bytes run. Replacing or renaming the file at `path` changes nothing either: the
// descriptor keeps the inode that was opened.
#include "service/hub/platform/program_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

// Newer kernels warn about executable memfds created without saying so; older ones reject the
// flag, which is why the copy retries without it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace service::hub::platform {
namespace {

// Writes all of `bytes`, retrying short writes and interruptions.
bool write_all(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int create_sealable_memfd() {
    const int fd = ::memfd_create("vorpa-program", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (fd >= 0 || errno != EINVAL) {
        return fd;
    }
    return ::memfd_create("vorpa-program", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

// Kernels before 6.11 refuse to execute a file that is open for writing (ETXTBSY), even a sealed
// one, so the writable descriptor is traded for a read-only one where /proc allows it.
void reopen_read_only(OwnedHandle& fd) {
    const std::string own = "/proc/self/fd/" + std::to_string(fd.get());
    const int read_only = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
    if (read_only >= 0) {
        fd.reset(read_only);
    }
}

}  // namespace

std::optional<ProgramFile> ProgramFile::open(const std::string& utf8_path) {
    if (utf8_path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    struct stat status {};
    if (::lstat(utf8_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const int fd =
        ::open(utf8_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    ProgramFile file{fd};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    return file;
}

std::optional<std::size_t> ProgramFile::read(std::span<unsigned char> buffer) {
    for (;;) {
        const ssize_t count =
            ::read(static_cast<int>(launch_handle()), buffer.data(), buffer.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

ProgramFile::Pinned ProgramFile::pin_content(std::uint64_t size) {
    if (copy_) {
        return Pinned::failed;  // pinned twice: a caller's mistake, never trusted
    }
    OwnedHandle copy{create_sealable_memfd()};
    if (!copy) {
        return Pinned::failed;
    }
    // Copy at most the hashed length, reading from the start with positioned reads. A file that
    // grew keeps only its first `size` bytes; one that shrank gives a shorter copy. Either way the
    // second hash decides.
    std::array<unsigned char, 65536> buffer{};
    std::uint64_t copied = 0;
    while (copied < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - copied));
        const ssize_t count = ::pread(static_cast<int>(handle_.get()), buffer.data(), want,
                                      static_cast<off_t>(copied));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 || !write_all(static_cast<int>(copy.get()), buffer.data(),
                                    static_cast<std::size_t>(count))) {
            return Pinned::failed;
        }
        if (count == 0) {
            break;
        }
        copied += static_cast<std::uint64_t>(count);
    }
    constexpr int seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (::fcntl(static_cast<int>(copy.get()), F_ADD_SEALS, seals) != 0) {
        return Pinned::failed;
    }
    reopen_read_only(copy);
    if (::lseek(static_cast<int>(copy.get()), 0, SEEK_SET) != 0) {
        return Pinned::failed;
    }
    copy_ = std::move(copy);
    return Pinned::as_copy;
}

}  // namespace service::hub::platform
