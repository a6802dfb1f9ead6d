// SHA-256 (FIPS 180-4) from the platform's own cryptography: OpenSSL's libcrypto on Linux, CNG on
// Windows. Every step reports failure instead of throwing, so a caller can turn any failure into
// "no digest" without guessing what the library did.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>

namespace service::hub::platform {

class Sha256 {
  public:
    using Digest = std::array<unsigned char, 32>;

    // A fresh computation; nullopt when the platform cannot provide one.
    static std::optional<Sha256> create();

    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    // Feeds exactly `bytes`. False on a platform failure; the computation is then unusable.
    bool update(std::span<const unsigned char> bytes);

    // Ends the computation. Called at most once; nullopt on a platform failure.
    std::optional<Digest> finish();

  private:
    struct State;  // defined by each platform
    explicit Sha256(std::unique_ptr<State> state) noexcept;

    std::unique_ptr<State> state_;
};

}  // namespace service::hub::platform
