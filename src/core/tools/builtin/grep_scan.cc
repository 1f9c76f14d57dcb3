#include "core/tools/builtin/grep_scan.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/util/utf8.h"
#include "core/tools/builtin/text_file.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__x86_64__)
#include <immintrin.h>
#define ZELVOR_GREP_X86 1
#else
#define ZELVOR_GREP_X86 0
#endif

namespace zelvor::core::tools::builtin {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Where each needle is scanned for: its two least common bytes (one byte twice for a one-byte needle).
void choose_offsets(LiteralFinder::Needle& needle) {
    const std::string& bytes = needle.bytes;
    const auto commonness = [&](std::size_t i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // A folded letter is found in either case: as common as its more common form.
        return needle.fold[i] != 0 ? std::max(byte_commonness(c), byte_commonness(c & ~0x20)) : byte_commonness(c);
    };
    std::size_t first = 0;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        if (commonness(i) < commonness(first)) first = i;
    }
    std::size_t second = first;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == first) continue;
        // Of two equally rare bytes, the one farther away makes a false pair less likely.
        if (second == first || commonness(i) < commonness(second)) second = i;
    }
    needle.first = std::min(first, second);
    needle.second = std::max(first, second);
}

#if ZELVOR_GREP_X86

std::size_t scan_sse2(const LiteralFinder& finder, const std::vector<LiteralFinder::Needle>& needles, const char* text,
                      std::size_t size, std::size_t& p, std::size_t max_offset) {
    const std::size_t count = needles.size();
    __m128i fold1[kMaxRequiredLiterals], byte1[kMaxRequiredLiterals];
    __m128i fold2[kMaxRequiredLiterals], byte2[kMaxRequiredLiterals];
    std::size_t off1[kMaxRequiredLiterals], off2[kMaxRequiredLiterals];
    for (std::size_t j = 0; j < count; ++j) {
        const LiteralFinder::Needle& n = needles[j];
        off1[j] = n.first;
        off2[j] = n.second;
        fold1[j] = _mm_set1_epi8(n.fold[n.first]);
        fold2[j] = _mm_set1_epi8(n.fold[n.second]);
        byte1[j] = _mm_set1_epi8(n.bytes[n.first]);
        byte2[j] = _mm_set1_epi8(n.bytes[n.second]);
    }
    for (; p + 16 + max_offset <= size; p += 16) {
        unsigned mask = 0;
        for (std::size_t j = 0; j < count; ++j) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p + off1[j]));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p + off2[j]));
            const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold1[j]), byte1[j]),
                                              _mm_cmpeq_epi8(_mm_or_si128(b, fold2[j]), byte2[j]));
            mask |= static_cast<unsigned>(_mm_movemask_epi8(hit));
        }
        while (mask != 0) {
            const std::size_t at = p + static_cast<std::size_t>(std::countr_zero(mask));
            if (finder.matches_at(text, size, at)) return at;
            mask &= mask - 1;
        }
    }
    return kNpos;
}

__attribute__((target("avx2"))) std::size_t scan_avx2(const LiteralFinder& finder,
                                                       const std::vector<LiteralFinder::Needle>& needles,
                                                       const char* text, std::size_t size, std::size_t& p,
                                                       std::size_t max_offset) {
    const std::size_t count = needles.size();
    __m256i fold1[kMaxRequiredLiterals], byte1[kMaxRequiredLiterals];
    __m256i fold2[kMaxRequiredLiterals], byte2[kMaxRequiredLiterals];
    std::size_t off1[kMaxRequiredLiterals], off2[kMaxRequiredLiterals];
    for (std::size_t j = 0; j < count; ++j) {
        const LiteralFinder::Needle& n = needles[j];
        off1[j] = n.first;
        off2[j] = n.second;
        fold1[j] = _mm256_set1_epi8(n.fold[n.first]);
        fold2[j] = _mm256_set1_epi8(n.fold[n.second]);
        byte1[j] = _mm256_set1_epi8(n.bytes[n.first]);
        byte2[j] = _mm256_set1_epi8(n.bytes[n.second]);
    }
    for (; p + 32 + max_offset <= size; p += 32) {
        std::uint32_t mask = 0;
        for (std::size_t j = 0; j < count; ++j) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + p + off1[j]));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + p + off2[j]));
            const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, fold1[j]), byte1[j]),
                                                 _mm256_cmpeq_epi8(_mm256_or_si256(b, fold2[j]), byte2[j]));
            mask |= static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
        }
        while (mask != 0) {
            const std::size_t at = p + static_cast<std::size_t>(std::countr_zero(mask));
            if (finder.matches_at(text, size, at)) return at;
            mask &= mask - 1;
        }
    }
    return kNpos;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

#endif

// A read buffer of at least `capacity` bytes (which it may round up). A large one is asked for in
// huge pages where the system grants them on request: a fresh buffer of several MiB otherwise costs
// a page fault and a cleared page every 4 KiB, as much again as reading a large file into it.
char* allocate_buffer(std::size_t& capacity) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (capacity >= 2 * kHugePage) {
        capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
        void* bytes = std::aligned_alloc(kHugePage, capacity);
        if (bytes == nullptr) throw std::bad_alloc();
        ::madvise(bytes, capacity, MADV_HUGEPAGE);  // advice only: where refused, ordinary pages
        return static_cast<char*>(bytes);
    }
#endif
    void* bytes = std::malloc(capacity);
    if (bytes == nullptr) throw std::bad_alloc();
    return static_cast<char*>(bytes);
}

}  // namespace

void TextFileLoader::FreeBytes::operator()(char* bytes) const { std::free(bytes); }

LiteralFinder::LiteralFinder(const RequiredLiterals& set) {
    min_length_ = std::string::npos;
    for (const std::string& literal : set.literals) {
        Needle needle;
        needle.bytes = literal;
        needle.fold.assign(literal.size(), '\0');
        if (set.fold) {
            for (std::size_t i = 0; i < literal.size(); ++i) {
                const auto c = static_cast<unsigned char>(literal[i]);
                if (is_ascii_letter(c)) {
                    needle.bytes[i] = static_cast<char>(c | 0x20);
                    needle.fold[i] = 0x20;
                }
            }
        }
        choose_offsets(needle);
        max_offset_ = std::max(max_offset_, needle.second);
        min_length_ = std::min(min_length_, literal.size());
        needles_.push_back(std::move(needle));
    }
    if (needles_.empty()) min_length_ = 0;
}

bool LiteralFinder::matches_at(const char* text, std::size_t size, std::size_t pos) const {
    for (const Needle& n : needles_) {
        const std::size_t length = n.bytes.size();
        if (pos + length > size) continue;
        const char* at = text + pos;
        std::size_t k = 0;
        while (k < length && static_cast<char>(at[k] | n.fold[k]) == n.bytes[k]) ++k;
        if (k == length) return true;
    }
    return false;
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
    if (needles_.empty()) return from <= text.size() ? from : kNpos;
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t p = from;
#if ZELVOR_GREP_X86
    const std::size_t found = has_avx2() ? scan_avx2(*this, needles_, data, size, p, max_offset_)
                                         : scan_sse2(*this, needles_, data, size, p, max_offset_);
    if (found != kNpos) return found;
#else
    if (needles_.size() == 1 && needles_[0].fold[needles_[0].first] == 0) {
        // One needle: memchr for its rarest byte, then a check where it sits.
        const Needle& n = needles_[0];
        while (p + n.bytes.size() <= size) {
            const void* hit = std::memchr(data + p + n.first, n.bytes[n.first], size - p - n.first);
            if (hit == nullptr) return kNpos;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data) - n.first;
            if (matches_at(data, size, at)) return at;
            p = at + 1;
        }
        return kNpos;
    }
#endif
    for (; p + min_length_ <= size; ++p) {
        if (matches_at(data, size, p)) return p;
    }
    return kNpos;
}

std::size_t utf8_valid_prefix(std::string_view bytes, bool* invalid) {
    const char* data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    *invalid = false;
    while (i < n) {
#if ZELVOR_GREP_X86
        // Most text is ASCII: 64 bytes at a time until a byte with the high bit shows up.
        while (i + 64 <= n) {
            const auto* v = reinterpret_cast<const __m128i*>(data + i);
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                             _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
            if (_mm_movemask_epi8(any) != 0) break;
            i += 64;
        }
        while (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i))) == 0) {
            i += 16;
        }
#else
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
#endif
        while (i < n && static_cast<unsigned char>(data[i]) < 0x80) ++i;
        if (i == n) break;
        const base::util::Utf8Unit unit = base::util::decode_utf8_unit(bytes, i);
        if (!unit.valid) {
            *invalid = !unit.incomplete;
            return i;
        }
        i += unit.length;
    }
    return n;
}

std::optional<std::string_view> TextFileLoader::load(const std::string& path, const std::atomic<bool>* stop,
                                                     const std::atomic<bool>* also_stop) {
    std::size_t size = 0;
    base::Result<FileHandle> fd = open_regular_file(path.c_str(), &size);
    if (!fd) {
        bytes_read_ = 0;
        return std::nullopt;
    }
    return load(fd->get(), size, stop, also_stop);
}

std::optional<std::string_view> TextFileLoader::load(int fd, std::size_t size, const std::atomic<bool>* stop,
                                                     const std::atomic<bool>* also_stop) {
    const auto stopped = [&] {
        return (stop != nullptr && stop->load(std::memory_order_relaxed)) ||
               (also_stop != nullptr && also_stop->load(std::memory_order_relaxed));
    };
    constexpr std::size_t kFirstRead = std::size_t{64} << 10;
    constexpr std::size_t kNextReads = std::size_t{1} << 20;
    bytes_read_ = 0;
    try {
        // Room for the whole file as announced, and a byte more for one that announces no size.
        reserve(size + 1, 0);
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // too large to hold: skipped like any unreadable file
    }
    std::size_t used = 0;
    std::size_t checked = 0;  // bytes known to be whole valid characters
    std::size_t chunk = kFirstRead;
    for (;;) {
        if (used == capacity_) {
            try {
                reserve(capacity_ * 2, used);
            } catch (const std::bad_alloc&) {
                return std::nullopt;
            }
        }
        // Up to the announced size, the bytes are asked for exactly: a file read whole in one call
        // needs no second call to see its end. Past it (a file that grew, or one that announces no
        // size) reading goes on until a short read.
        const bool announced = used < size;
        const std::size_t wanted = std::min(chunk, announced ? size - used : capacity_ - used);
        base::Result<std::size_t> got = read_some(fd, data_.get() + used, wanted);
        if (!got) return std::nullopt;
        used += *got;
        bytes_read_ = used;
        bool invalid = false;
        checked += utf8_valid_prefix(std::string_view(data_.get() + checked, used - checked), &invalid);
        if (invalid) return std::nullopt;
        if (*got < wanted) break;  // end of file
        if (announced && used == size) break;  // as large as it was when opened: read whole
        if (stopped()) return std::nullopt;
        chunk = kNextReads;
    }
    if (checked != used) return std::nullopt;  // the file ends inside a character
    return std::string_view(data_.get(), used);
}

void TextFileLoader::reserve(std::size_t wanted, std::size_t keep) {
    if (wanted <= capacity_) return;
    // At least twice the old size while buffers are moderate, so that a run of ever larger files
    // costs few new buffers: each new one has its pages mapped afresh, and freeing the old one
    // holds up the process's other threads.
    constexpr std::size_t kDoubleUpTo = std::size_t{64} << 20;
    std::size_t capacity = std::max<std::size_t>(wanted, 64 * 1024);
    if (capacity < kDoubleUpTo) capacity = std::max(capacity, std::min(2 * capacity_, kDoubleUpTo));
    std::unique_ptr<char, FreeBytes> bigger(allocate_buffer(capacity));
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = capacity;
}

}  // namespace zelvor::core::tools::builtin
