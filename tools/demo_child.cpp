// The demo child: the permitted program of a default build, and the child that the tests launch.
// Its one argument is a little script of commands separated by '|', run from left to right:
//
//   err:TEXT     write TEXT and LF to standard error
//   crlf:TEXT    write TEXT, CR and LF to standard error
//   raw:TEXT     write TEXT to standard error with no line end
//   hex:HEX      write the bytes spelled in hexadecimal (e.g. "e90a") to standard error
//   long:N       write a line of N digits "0123456789012..." and LF to standard error
//   out:TEXT     write TEXT and LF to standard output
//   sleep:MS     sleep MS milliseconds
//   exit:N       exit at once with code N
//   args         write "argc:N", then one "argv[I]:HEX" line per argument (its UTF-8 in hex)
//   cmdline      write "cmdline:HEX": the raw command line (Windows) or /proc/self/cmdline
//   fds          write "fds:" and the open descriptors, e.g. "fds:0,1,2" (Linux only)
//   pid[:TAG]    write "pid:N" (or "pid:N:TAG")
//   spawn:REST   start this program again with REST (all the rest of the argument, '|' included)
//                as its one argument, sharing this process's standard streams, without waiting
//                for it; then exit with code 0
//
// An empty argument works like "args", so that tests can see that it arrived; any other argument
// is run as a script and the program then exits with code 0 (code 2 after an unknown command).
// Writes go straight to the handles, unbuffered and without any newline translation, so the bytes
// on the pipe are exactly the ones spelled here.
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace {

enum class Stream { output, error };

void write_bytes(Stream stream, std::string_view bytes) {
#ifdef _WIN32
    const HANDLE handle =
        GetStdHandle(stream == Stream::error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    while (!bytes.empty()) {
        DWORD written = 0;
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
            !WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
            return;
        }
        bytes.remove_prefix(written);
    }
#else
    const int fd = stream == Stream::error ? STDERR_FILENO : STDOUT_FILENO;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
#endif
}

void write_error(std::string_view bytes) {
    write_bytes(Stream::error, bytes);
}

std::string hex(std::string_view bytes) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

std::string unhex(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return 0;
    };
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<char>(value(text[i]) * 16 + value(text[i + 1])));
    }
    return bytes;
}

long number(std::string_view text) {
    return std::strtol(std::string{text}.c_str(), nullptr, 10);
}

void sleep_ms(long ms) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(ms));
#else
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0) {
    }
#endif
}

[[noreturn]] void exit_now(int code) {
#ifdef _WIN32
    ExitProcess(static_cast<UINT>(code));
#else
    ::_exit(code);
#endif
}

#ifdef _WIN32
std::string utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::wstring utf16(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// The usual quoting, so that the CRT of the new process splits out exactly `arg` again.
std::wstring quoted(std::wstring_view arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}
#endif

void spawn_self(std::string_view rest) {
#ifdef _WIN32
    std::vector<wchar_t> module(32768);
    const DWORD length = GetModuleFileNameW(nullptr, module.data(), 32768);
    const std::wstring path{module.data(), length};
    std::wstring command_line = quoted(path) + L" " + quoted(utf16(rest));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        write_error("spawn failed\n");
    }
#else
    // /proc/self/exe names the running image even when it was started from a memfd.
    std::string self = "/proc/self/exe";
    std::string argument{rest};
    char* argv[] = {self.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
        write_error("spawn failed\n");
    }
#endif
}

void list_descriptors() {
#ifdef _WIN32
    write_error("fds:unsupported\n");
#else
    std::string line = "fds:";
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        bool first = true;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == ".." || number(name) == ::dirfd(dir)) {
                continue;
            }
            line += first ? "" : ",";
            line += name;
            first = false;
        }
        ::closedir(dir);
    }
    write_error(line + "\n");
#endif
}

std::string raw_command_line() {
#ifdef _WIN32
    return utf8(GetCommandLineW());
#else
    std::string text;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t count = 0;
    while (fd >= 0 && (count = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return text;
#endif
}

std::string own_pid() {
#ifdef _WIN32
    return std::to_string(GetCurrentProcessId());
#else
    return std::to_string(::getpid());
#endif
}

int run(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return 0;
    }
    std::string_view script = args[1].empty() ? std::string_view{"args"} : args[1];
    while (!script.empty()) {
        if (script.starts_with("spawn:")) {
            spawn_self(script.substr(6));
            return 0;
        }
        const std::size_t end = script.find('|');
        const std::string_view command = script.substr(0, end);
        script = end == std::string_view::npos ? std::string_view{} : script.substr(end + 1);

        const std::size_t colon = command.find(':');
        const std::string_view name = command.substr(0, colon);
        const std::string_view value =
            colon == std::string_view::npos ? std::string_view{} : command.substr(colon + 1);
        if (name == "err") {
            write_error(std::string{value} + "\n");
        } else if (name == "crlf") {
            write_error(std::string{value} + "\r\n");
        } else if (name == "raw") {
            write_error(value);
        } else if (name == "hex") {
            write_error(unhex(value));
        } else if (name == "long") {
            std::string line;
            for (long i = 0; i < number(value); ++i) {
                line.push_back(static_cast<char>('0' + i % 10));
            }
            write_error(line + "\n");
        } else if (name == "out") {
            write_bytes(Stream::output, std::string{value} + "\n");
        } else if (name == "sleep") {
            sleep_ms(number(value));
        } else if (name == "exit") {
            exit_now(static_cast<int>(number(value)));
        } else if (name == "args") {
            std::string text = "argc:" + std::to_string(args.size()) + "\n";
            for (std::size_t i = 0; i < args.size(); ++i) {
                text += "argv[" + std::to_string(i) + "]:" + hex(args[i]) + "\n";
            }
            write_error(text);
        } else if (name == "cmdline") {
            write_error("cmdline:" + hex(raw_command_line()) + "\n");
        } else if (name == "fds") {
            list_descriptors();
        } else if (name == "pid") {
            write_error("pid:" + own_pid() + (value.empty() ? "" : ":") + std::string{value} +
                        "\n");
        } else {
            write_error("unknown command: " + std::string{command} + "\n");
            return 2;
        }
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(utf8(argv[i]));
    }
    return run(args);
}
#else
int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv, argv + argc));
}
#endif
