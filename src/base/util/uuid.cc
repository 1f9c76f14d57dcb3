#include "base/util/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#if defined(__APPLE__)
#include <stdlib.h>  // arc4random_buf
#else
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <mutex>
#endif

namespace zelvor::base::util {
namespace {

#if !defined(__APPLE__)
void kernel_random(std::uint8_t* out, std::size_t size) {
    while (size != 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Only on a kernel without getrandom or a broken sandbox; ids must never repeat, so
            // going on with weaker bytes is not an option.
            std::fprintf(stderr, "fatal: getrandom failed: %s\n", std::strerror(errno));
            std::abort();
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

// The kernel's bytes are drawn a block at a time (a call per id cost more than the rest of making
// it) and handed out once each from a buffer per thread. A forked child throws away the buffer it
// inherited, so that parent and child never hand out the same bytes.
std::atomic<std::uint64_t> g_forks{0};

struct RandomBuffer {
    std::array<std::uint8_t, 256> bytes{};
    std::size_t used = bytes.size();
    std::uint64_t forks = 0;
};

thread_local RandomBuffer t_random;
#endif

// The platform seam: fill `out` with bytes from the kernel's CSPRNG.
void fill_random(std::uint8_t* out, std::size_t size) {
#if defined(__APPLE__)
    arc4random_buf(out, size);
#else
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }); });
    RandomBuffer& buffer = t_random;
    if (size > buffer.bytes.size() / 4) {
        kernel_random(out, size);
        return;
    }
    if (const std::uint64_t forks = g_forks.load(); buffer.forks != forks) {
        buffer.forks = forks;
        buffer.used = buffer.bytes.size();
    }
    if (buffer.bytes.size() - buffer.used < size) {
        kernel_random(buffer.bytes.data(), buffer.bytes.size());
        buffer.used = 0;
    }
    std::uint8_t* taken = buffer.bytes.data() + buffer.used;
    std::memcpy(out, taken, size);
    std::memset(taken, 0, size);  // handed out once: not kept where a later read could find it
    buffer.used += size;
#endif
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::new_v4() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

Result<Uuid> Uuid::parse(std::string_view text) {
    auto fail = [&] {
        constexpr std::size_t kShown = 40;
        std::string shown(text.substr(0, kShown));
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
        }
        if (text.size() > kShown) shown += "...";
        return Error(fmt::format("invalid UUID \"{}\": expected 8-4-4-4-12 hexadecimal digits", shown),
                     ErrorKind::invalid_input);
    };
    if (text.size() != 36) return fail();
    std::array<std::uint8_t, 16> bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-') return fail();
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0 || is_hyphen_position(i + 1)) return fail();
        bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes_[i] >> 4]);
        out.push_back(kDigits[bytes_[i] & 0x0F]);
    }
    return out;
}

}  // namespace zelvor::base::util
