// base/util — memory for large buffers that live a short while: a file read whole, a parser's blocks.
// A buffer of a few megabytes is mapped apart from the heap, aligned to the system's huge page and, where
// the system offers it, asked to be backed by huge pages, so filling it faults in a few large pages
// rather than one small page at a time (which on some machines costs more than the filling itself).
// Smaller buffers come from the heap. What a new buffer holds is unspecified.
// Uses: the standard library and the system's memory mapping.
#pragma once
#include <cstddef>
#include <string_view>

namespace zelvor::base::util {

class LargeBuffer {
public:
    LargeBuffer() noexcept = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit LargeBuffer(std::size_t size);
    LargeBuffer(LargeBuffer&& other) noexcept;
    LargeBuffer& operator=(LargeBuffer&& other) noexcept;
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;
    ~LargeBuffer();

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::string_view view() const noexcept { return {data_, size_}; }

    // Makes the buffer `size` bytes long, keeping its first bytes up to the shorter of both lengths.
    void resize(std::size_t size);

    // The size from which buffers are mapped apart from the heap (the system's huge page, 2 MB where it
    // cannot be told).
    static std::size_t mapped_from();

private:
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

}  // namespace zelvor::base::util
