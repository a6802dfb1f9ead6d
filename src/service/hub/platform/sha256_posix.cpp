// SHA-256 through OpenSSL's EVP interface, which picks the CPU's SHA extensions where there are
// any.
#include "service/hub/platform/sha256.hpp"

#include <openssl/evp.h>

namespace service::hub::platform {

// Computes SHA-256 through OpenSSL's EVP digest calls. State holds the context, freed by
// EVP_MD_CTX_free, and a usable flag. create returns nullopt when allocation or initialisation
// fails. The first failed update clears usable, and every later update or finish then fails.
// finish clears usable before finalising, so a second call returns nullopt; it also rejects a
// result shorter than 32 bytes. A moved-from object has no state, and each call on it fails.
struct Sha256::State {
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, FreeContext> context;
    bool usable = true;
};

std::optional<Sha256> Sha256::create() {
    auto state = std::make_unique<State>();
    state->context.reset(EVP_MD_CTX_new());
    if (!state->context || EVP_DigestInit_ex(state->context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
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
    if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
        state_->usable = false;
    }
    return state_->usable;
}

std::optional<Sha256::Digest> Sha256::finish() {
    if (!state_ || !state_->usable) {
        return std::nullopt;
    }
    state_->usable = false;
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace service::hub::platform
