// Linux child processes. The child is created with vfork and executes the pinned program through
// its descriptor (execveat with AT_EMPTY_PATH), so no path is looked up again after hashing.
// Between vfork and exec the child shares the service's memory and runs only async-signal-safe
// calls: default signal dispositions and an empty signal mask, its standard error moved onto the
// pipe, and every descriptor from 3 up closed except the two it still needs, both close-on-exec. An
// exec failure travels back as an errno over a close-on-exec pipe; end of file on it means the exec
// succeeded.
#include "service/hub/platform/child_process.hpp"

#include "service/hub/platform/error_text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <utility>

extern char** environ;

namespace service::hub::platform {
namespace {

int fd_of(const OwnedHandle& descriptor) {
    return static_cast<int>(descriptor.get());
}

// Moves a descriptor above the standard streams: a service started with fd 0, 1 or 2 closed would
// otherwise hand out its pipe ends there, where the child would mistake them for its own streams.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// On failure errno tells why.
bool make_pipe(OwnedHandle& read_end, OwnedHandle& write_end) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return false;
    }
    const int read_fd = above_standard_streams(fds[0]);
    const int read_error = errno;
    const int write_fd = above_standard_streams(fds[1]);
    read_end.reset(read_fd);
    write_end.reset(write_fd);
    if (read_fd < 0) {
        errno = read_error;
    }
    return read_fd >= 0 && write_fd >= 0;
}

// Everything the child needs, prepared before vfork so that the child allocates nothing.
struct ChildSetup {
    int program = -1;       // executed through its descriptor
    int stderr_write = -1;  // becomes the child's standard error
    int error_write = -1;   // reports a failed exec
    bool keep_program_open = false;
    int descriptor_limit = 0;  // for closing descriptors where close_range is missing
    char* const* argv = nullptr;
};

// Closes [first, last] (last inclusive). close_range needs Linux 5.9; older kernels get a loop.
void close_span(unsigned first, unsigned last, int descriptor_limit) {
    if (first > last) {
        return;
    }
    if (::syscall(SYS_close_range, first, last, 0U) == 0) {
        return;
    }
    const unsigned end = std::min(last, static_cast<unsigned>(descriptor_limit - 1));
    for (unsigned fd = first; fd <= end; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

[[noreturn]] void report_and_exit(int error_write, int error) {
    while (::write(error_write, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Runs in the vforked child: async-signal-safe calls only, no allocation, never returns.
[[noreturn]] void exec_child(const ChildSetup& setup) {
    // Dispositions the service installed must not run in, or be inherited by, the program.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            ::sigaction(number, &defaults, nullptr);  // the C library's own signals refuse: fine
        }
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    // dup2 clears close-on-exec on the new standard error; the pipe's other copy closes on exec.
    if (::dup2(setup.stderr_write, STDERR_FILENO) < 0) {
        report_and_exit(setup.error_write, errno);
    }

    // Nothing of the service but its standard streams reaches the program: close every descriptor
    // from 3 up except the program and the error pipe, which both close on exec themselves.
    const unsigned low = static_cast<unsigned>(std::min(setup.program, setup.error_write));
    const unsigned high = static_cast<unsigned>(std::max(setup.program, setup.error_write));
    close_span(3, low - 1, setup.descriptor_limit);
    close_span(low + 1, high - 1, setup.descriptor_limit);
    close_span(high + 1, ~0U, setup.descriptor_limit);

    // An interpreter script is handed to its interpreter as /dev/fd/N, which must then still be
    // open; it is the sealed copy of the script itself, read-only.
    if (setup.keep_program_open && ::fcntl(setup.program, F_SETFD, 0) != 0) {
        report_and_exit(setup.error_write, errno);
    }

    ::syscall(SYS_execveat, setup.program, "", setup.argv, environ, AT_EMPTY_PATH);
    report_and_exit(setup.error_write, errno);
}

bool starts_with_interpreter_line(int program) {
    std::array<char, 2> head{};
    return ::pread(program, head.data(), head.size(), 0) == 2 && head[0] == '#' && head[1] == '!';
}

// execve refuses a file that is not executable for us or lies on a noexec mount; the pinned copy
// is always executable, so the original file's own permission is checked here instead.
int check_executable(const ProgramFile& program) {
    if (::faccessat(static_cast<int>(program.native_handle()), "", X_OK,
                    AT_EMPTY_PATH | AT_EACCESS) == 0) {
        return 0;
    }
    return errno;
}

int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > 1U << 20) {
        return 1 << 20;
    }
    return static_cast<int>(limit.rlim_cur);
}

}  // namespace

std::optional<std::size_t> PipeReader::read(std::span<unsigned char> buffer) {
    for (;;) {
        const ssize_t count = ::read(fd_of(handle_), buffer.data(), buffer.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

// A pid is a number, not a handle: a move takes it along and leaves no_handle behind.
ChildProcess::ChildProcess(NativeHandle process, NativeHandle) noexcept : pid_{process} {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_{std::exchange(other.pid_, no_handle)} {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        pid_ = std::exchange(other.pid_, no_handle);
    }
    return *this;
}

// A pid is not a resource to release; only terminate_and_wait reaps the child.
ChildProcess::~ChildProcess() = default;

void ChildProcess::terminate_and_wait() noexcept {
    if (pid_ == no_handle) {
        return;
    }
    const auto pid = static_cast<pid_t>(std::exchange(pid_, no_handle));
    // The pid cannot have been reused: nobody but this call reaps it, so even a child that has
    // already exited is still a zombie holding its pid, and the kill then does nothing.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::variant<Launched, std::string> launch_child(ProgramFile& program, const std::string& path,
                                                 const std::string& arg) {
    if (const int error = check_executable(program); error != 0) {
        return os_error_text(static_cast<std::uint32_t>(error));
    }
    OwnedHandle stderr_read;
    OwnedHandle stderr_write;
    OwnedHandle error_read;
    OwnedHandle error_write;
    if (!make_pipe(stderr_read, stderr_write) || !make_pipe(error_read, error_write)) {
        return os_error_text(static_cast<std::uint32_t>(errno));
    }
    // A descriptor of our own above the standard streams, so that closing "everything from 3 up
    // but these" can never touch the child's standard error.
    OwnedHandle program_fd{::fcntl(static_cast<int>(program.launch_handle()), F_DUPFD_CLOEXEC, 3)};
    if (!program_fd) {
        return os_error_text(static_cast<std::uint32_t>(errno));
    }

    std::array<char*, 3> argv{const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()),
                              nullptr};
    const ChildSetup setup{fd_of(program_fd),  fd_of(stderr_write),
                           fd_of(error_write), starts_with_interpreter_line(fd_of(program_fd)),
                           descriptor_limit(), argv.data()};

    // With every signal blocked no handler of the service can run in the child while it still
    // shares the service's memory; the child unblocks them after resetting the dispositions.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        exec_child(setup);
    }
    const int spawn_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        return os_error_text(static_cast<std::uint32_t>(spawn_error));
    }

    stderr_write.reset();
    error_write.reset();
    int exec_error = 0;
    ssize_t count = 0;
    do {
        count = ::read(fd_of(error_read), &exec_error, sizeof exec_error);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return os_error_text(static_cast<std::uint32_t>(exec_error));
    }
    return Launched{ChildProcess{pid, no_handle}, PipeReader{stderr_read.release()}};
}

}  // namespace service::hub::platform
