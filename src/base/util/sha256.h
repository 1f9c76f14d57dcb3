// base/util — SHA-256 digests, whole or streamed, and lower-case hexadecimal text.
// Uses: OpenSSL's libcrypto (kept out of this header).
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zelvor::base::util {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Initialises libcrypto without its exit clean-up: the runtime's threads may still hash or speak TLS
// while the process exits, and the clean-up would free the library's locks under them. Call before
// anything else initialises the library (libcurl, a TLS context); later calls do nothing.
void keep_crypto_through_exit() noexcept;

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    // A moved-from object may only be assigned to or destroyed.
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given since construction or the last finish; the object then
    // starts over empty.
    Sha256Digest finish();
    std::string finish_hex() { return to_hex(finish()); }

    static Sha256Digest digest(std::string_view bytes);
    static std::string hex(std::string_view bytes) { return to_hex(digest(bytes)); }

private:
    evp_md_ctx_st* ctx_ = nullptr;
};

// The 64 lower-case hexadecimal digits of the SHA-256 digest of `bytes`.
inline std::string sha256_hex(std::string_view bytes) { return Sha256::hex(bytes); }

}  // namespace zelvor::base::util
