// core/llm — the compact wire text of messages a client sent, kept for the next request.
// Owns: MessageTextCache, StringTextCache.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/types.h"

namespace zelvor::core::llm {

// A conversation grows by a few messages a turn while every request carries all of it: the text of
// each message is kept by its position in the request with a copy of the message, and a message equal
// to the one kept at its position gives the kept text, so a turn writes only what is new. Equality,
// not identity, decides, so a message changed in place or moved is written anew. Messages whose text
// is large are not kept (they would be held twice); nor are positions past a bound, nor (after
// keep_first) those past the last request's end. Thread-safe.
class MessageTextCache {
public:
    static constexpr std::size_t kMaxKeptText = 64 * 1024;
    static constexpr std::size_t kMaxPositions = 4096;

    // The text of `message` at `position`: the kept one, or `render()`'s, kept when small enough.
    std::shared_ptr<const std::string> text(std::size_t position, const Message& message,
                                            const std::function<std::string()>& render);
    // Frees the texts kept at `count` and past it: a request of `count` messages was written, and a
    // longer conversation seen before is over or was cut short.
    void keep_first(std::size_t count);
    // The number of positions that hold a text.
    std::size_t kept() const;

private:
    struct Entry {
        Message message;
        std::shared_ptr<const std::string> text;
    };
    mutable std::mutex mutex_;
    std::vector<std::optional<Entry>> entries_;
};

// A run sends the same system prompt with every request: the JSON string text (quoted and escaped)
// of the last value asked for is kept with a copy of the value, and an equal value gives it again.
// Thread-safe.
class StringTextCache {
public:
    std::shared_ptr<const std::string> text(std::string_view value);

private:
    std::mutex mutex_;
    std::string value_;
    std::shared_ptr<const std::string> text_;
};

}  // namespace zelvor::core::llm
