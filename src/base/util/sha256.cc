/*
 * Wraps libcrypto's digest context: the constructor allocates and starts it, update feeds it, and
 * finish takes the digest and starts it again, so one object can hash many messages in turn. The
 * static digest hashes a whole message in one call, with no Sha256 object. A failed digest call
 * aborts the process, while a failed context allocation throws std::bad_alloc.
 */
#include "base/util/sha256.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zelvor::base::util {
namespace {

// Initialising a built-in digest only fails when libcrypto itself is broken; nothing sensible
// can continue from there.
[[noreturn]] void digest_failure(const char* what) {
    std::fprintf(stderr, "fatal: SHA-256 %s failed in libcrypto\n", what);
    std::abort();
}

void init(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) digest_failure("initialisation");
}

}  // namespace

void keep_crypto_through_exit() noexcept {
    // Only the first initialisation decides whether an exit handler is registered.
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)initialised;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first: 0x3A gives '3', then 'a'.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// The comma operator runs the exit-handler setup before the context is allocated, so that no
// libcrypto call made here can initialise the library with its default clean-up first.
Sha256::Sha256() : ctx_((keep_crypto_through_exit(), EVP_MD_CTX_new())) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    init(ctx_);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The source keeps a null context, which its destructor can still pass on because EVP_MD_CTX_free
// ignores null.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_failure("update");
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_failure("update");
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &size) != 1 || size != out.size()) {
        digest_failure("finalisation");
    }
    // A finalised context takes no more data until it is initialised again.
    init(ctx_);
    return out;
}

Sha256Digest Sha256::digest(std::string_view bytes) {
    keep_crypto_through_exit();
    Sha256Digest out{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != out.size()) {
        digest_failure("digest");
    }
    return out;
}

}  // namespace zelvor::base::util
