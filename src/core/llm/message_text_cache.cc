/*
 * Keeps rendered JSON text behind a mutex and hands it out through shared pointers, so a caller
 * can go on reading a text after its entry is replaced or dropped. Both caches compare by value
 * under the lock, render with it released, then lock again to store, so two threads that miss
 * together both render and the later store stays.
 */
#include "core/llm/message_text_cache.h"

#include <iterator>

#include "base/json/writer.h"

namespace zelvor::core::llm {

std::shared_ptr<const std::string> MessageTextCache::text(std::size_t position, const Message& message,
                                                          const std::function<std::string()>& render) {
    {
        std::lock_guard lock(mutex_);
        if (position < entries_.size() && entries_[position] && entries_[position]->message == message) {
            return entries_[position]->text;
        }
    }
    auto made = std::make_shared<const std::string>(render());
    // Positions 0 to 4095 and texts up to exactly 65536 bytes are kept; the position bound also
    // limits how far the resize below can grow.
    if (made->size() > kMaxKeptText || position >= kMaxPositions) return made;
    std::optional<Entry> entry(Entry{message, made});
    std::lock_guard lock(mutex_);
    if (position >= entries_.size()) entries_.resize(position + 1);
    entries_[position].swap(entry);
    // The entry replaced (now in `entry`) is freed after the lock is released.
    return made;
}

void MessageTextCache::keep_first(std::size_t count) {
    std::vector<std::optional<Entry>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (count >= entries_.size()) return;
        // With five entries and a count of 3, entries 3 and 4 are moved out here.
        dropped.assign(std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(count)),
                       std::make_move_iterator(entries_.end()));
        entries_.resize(count);
    }
    // The dropped entries are freed after the lock is released.
}

std::size_t MessageTextCache::kept() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : entries_) n += entry ? 1 : 0;
    return n;
}

std::shared_ptr<const std::string> StringTextCache::text(std::string_view value) {
    {
        std::lock_guard lock(mutex_);
        if (text_ && value_ == value) return text_;
    }
    std::string quoted;
    base::json::append_string(quoted, value);
    auto made = std::make_shared<const std::string>(std::move(quoted));
    std::lock_guard lock(mutex_);
    value_.assign(value);
    text_ = made;
    return made;
}

}  // namespace zelvor::core::llm
