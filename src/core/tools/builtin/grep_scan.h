// core/tools/builtin — the byte-level parts of the grep tool's search: finding any of a few literal
// strings in a buffer, checking UTF-8 as a file is read, and loading a file that must be UTF-8
// without reading past its first invalid byte.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/builtin/grep_literals.h"

namespace zelvor::core::tools::builtin {

// Finds the first occurrence of any string of a RequiredLiterals set. Each string is looked for by
// two of its rarest bytes at once over blocks of 16 or 32 bytes, and checked whole where both sit.
class LiteralFinder {
public:
    explicit LiteralFinder(const RequiredLiterals& set);

    // Where the first occurrence at or after `from` starts, or npos.
    std::size_t find(std::string_view text, std::size_t from) const;

    struct Needle {
        std::string bytes;
        std::string fold;       // per byte: 0x20 where an ASCII letter matches either case, else 0
        std::size_t first = 0;  // the two byte positions scanned for
        std::size_t second = 0;
    };

    // Whether one of the strings starts at `pos`.
    bool matches_at(const char* text, std::size_t size, std::size_t pos) const;

private:
    std::vector<Needle> needles_;
    std::size_t max_offset_ = 0;  // the largest of the scanned positions
    std::size_t min_length_ = 0;
};

// How much of `bytes` is whole, valid UTF-8 characters. `*invalid` is set when it stops at a byte
// sequence that cannot become valid; a character cut off by the end of `bytes` does not count as
// invalid (the next read may complete it).
std::size_t utf8_valid_prefix(std::string_view bytes, bool* invalid);

// Reads files into one growing buffer, reused from file to file and never zero-filled.
class TextFileLoader {
public:
    // The bytes of the open regular file `fd` (of `size` bytes when opened) when it is UTF-8 text;
    // nothing otherwise. The bytes are checked as they arrive, so reading stops at the first invalid
    // sequence (a binary file costs one small read), and stops early too once `stop` or `also_stop`
    // is raised. Valid until the next call.
    std::optional<std::string_view> load(int fd, std::size_t size, const std::atomic<bool>* stop = nullptr,
                                         const std::atomic<bool>* also_stop = nullptr);
    // The same for the file at `path`, opened here (links followed).
    std::optional<std::string_view> load(const std::string& path, const std::atomic<bool>* stop = nullptr,
                                         const std::atomic<bool>* also_stop = nullptr);

    // How many bytes the last call read from its file.
    std::size_t bytes_read() const { return bytes_read_; }

private:
    void reserve(std::size_t wanted, std::size_t keep);

    struct FreeBytes {
        void operator()(char* bytes) const;
    };
    std::unique_ptr<char, FreeBytes> data_;
    std::size_t capacity_ = 0;
    std::size_t bytes_read_ = 0;
};

}  // namespace zelvor::core::tools::builtin
