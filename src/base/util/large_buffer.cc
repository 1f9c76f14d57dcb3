/*
 * Owns one block of memory that comes either from malloc or, from the huge page size upwards, from
 * an aligned anonymous mapping. The constructor makes that choice and records it in `mapped_`,
 * which release() needs to hand the block back the right way. Growing builds a second buffer and
 * moves it into place, so the choice is made afresh for the new size.
 */
#include "base/util/large_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zelvor::base::util {

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr bool kMaps = true;

std::size_t huge_page_size() {
    std::size_t size = 0;
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    if (!(in >> size)) size = 0;
    // A power of two a buffer can sensibly be rounded up to; else the common 2 MB.
    if (size < 4096 || size > (std::size_t{32} << 20) || (size & (size - 1)) != 0) size = std::size_t{2} << 20;
    return size;
}

// `bytes` (a multiple of `align`) mapped at an address aligned to `align`, advised to take huge pages.
char* map_aligned(std::size_t bytes, std::size_t align) {
    void* raw = ::mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<std::uintptr_t>(raw);
    // With 2 MB alignment and a start of 0x7f0000001000, this gives 0x7f0000200000: 0x1ff000 bytes
    // are cut off in front and 0x1000 behind.
    std::uintptr_t aligned = (start + align - 1) & ~(std::uintptr_t{align} - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    std::size_t tail = start + bytes + align - (aligned + bytes);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    // Only advice: where huge pages are off, the buffer takes small ones.
    (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<char*>(aligned);
}

void unmap(char* data, std::size_t bytes) { ::munmap(data, bytes); }
#else
// With this false the constructor never takes the mapping branch; the functions below exist so
// that the shared code still compiles.
constexpr bool kMaps = false;
std::size_t huge_page_size() { return std::size_t{2} << 20; }
char* map_aligned(std::size_t, std::size_t) { throw std::bad_alloc(); }
void unmap(char*, std::size_t) {}
#endif

}  // namespace

std::size_t LargeBuffer::mapped_from() {
    // The system is asked once, on first use, so the threshold stays the same for the whole run.
    static const std::size_t size = huge_page_size();
    return size;
}

LargeBuffer::LargeBuffer(std::size_t size) {
    if (size == 0) return;
    const std::size_t page = mapped_from();
    if (kMaps && size >= page) {
        // Leaves room for both later additions, the rounding up here and the extra `align` in
        // map_aligned().
        if (size > SIZE_MAX - 2 * page) throw std::bad_alloc();
        std::size_t bytes = (size + page - 1) & ~(page - 1);
        data_ = map_aligned(bytes, page);
        capacity_ = bytes;
        mapped_ = true;
    } else {
        data_ = static_cast<char*>(std::malloc(size));
        if (data_ == nullptr) throw std::bad_alloc();
        capacity_ = size;
    }
    size_ = size;
}

// The source is left empty, so its destructor releases nothing and the block keeps one owner.
LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

LargeBuffer::~LargeBuffer() { release(); }

void LargeBuffer::release() noexcept {
    if (data_ == nullptr) return;
    if (mapped_) {
        // The mapping is as long as the rounded capacity, not the size in use.
        unmap(data_, capacity_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

// Shrinking keeps the block and its capacity. When growing, the new block is obtained first, so a
// bad_alloc leaves the old contents untouched.
void LargeBuffer::resize(std::size_t size) {
    if (size <= capacity_) {
        size_ = size;
        return;
    }
    LargeBuffer grown(size);
    if (size_ > 0) std::memcpy(grown.data_, data_, size_);
    *this = std::move(grown);
}

}  // namespace zelvor::base::util
