// Helpers for tests that need files of their own (a private temporary folder, whole-file writes),
// the demo child, or whole streams read back from the platform layer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace service::hub::testing {

// A fresh folder, removed with everything in it when the test ends.
class TempDir {
  public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = std::filesystem::temp_directory_path() /
                ("vorpa-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// The demo child, built next to the test program (the tests run in that folder).
inline std::string demo_path() {
    return (std::filesystem::current_path() / VORPA_DEMO_CHILD_NAME).string();
}

// Lower-case hexadecimal, two digits a byte.
inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += digits[static_cast<unsigned char>(c) >> 4];
        text += digits[static_cast<unsigned char>(c) & 0x0f];
    }
    return text;
}

// Everything a platform reader (a pipe or a program file) yields until its end or an error.
template <class Reader>
std::string read_all(Reader& reader) {
    std::string text;
    std::array<unsigned char, 4096> buffer{};
    while (const auto count = reader.read(buffer)) {
        if (*count == 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
    return text;
}

}  // namespace service::hub::testing
