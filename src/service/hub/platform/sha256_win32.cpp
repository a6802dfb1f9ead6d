// SHA-256 through CNG. The algorithm provider is opened once for the process and shared by every
// computation, as CNG recommends: opening it is the expensive step, and a provider handle may be
// used from several threads at once. Each computation owns its own hash object.
#include "service/hub/platform/sha256.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace service::hub::platform {
namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// The process-wide provider, or nullptr when the system offers none. Never closed: it lives as
// long as the process.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            return BCRYPT_ALG_HANDLE{nullptr};
        }
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    struct DestroyHash {
        void operator()(void* hash) const noexcept { BCryptDestroyHash(hash); }
    };
    // CNG allocates the hash object itself when given no buffer for it.
    std::unique_ptr<void, DestroyHash> hash;
    bool usable = true;
};

std::optional<Sha256> Sha256::create() {
    const BCRYPT_ALG_HANDLE provider = sha256_provider();
    if (provider == nullptr) {
        return std::nullopt;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!succeeded(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
        return std::nullopt;
    }
    auto state = std::make_unique<State>();
    state->hash.reset(hash);
    return Sha256{std::move(state)};
}

Sha256::Sha256(std::unique_ptr<State> state) noexcept : state_{std::move(state)} {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

bool Sha256::update(std::span<const unsigned char> bytes) {
    if (!state_ || !state_->usable) {
        return false;
    }
    // BCryptHashData takes at most 4 GiB - 1 per call.
    while (!bytes.empty()) {
        const auto chunk = bytes.first(std::min<std::size_t>(bytes.size(), 0x80000000U));
        // CNG does not write through the input pointer; its parameter is merely not const.
        if (!succeeded(BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(chunk.data()),
                                      static_cast<ULONG>(chunk.size()), 0))) {
            state_->usable = false;
            return false;
        }
        bytes = bytes.subspan(chunk.size());
    }
    return true;
}

std::optional<Sha256::Digest> Sha256::finish() {
    if (!state_ || !state_->usable) {
        return std::nullopt;
    }
    state_->usable = false;
    Digest digest{};
    if (!succeeded(BCryptFinishHash(state_->hash.get(), digest.data(),
                                    static_cast<ULONG>(digest.size()), 0))) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace service::hub::platform
