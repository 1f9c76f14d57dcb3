#include "core/llm/message_text_cache.h"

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
    if (made->size() > kMaxKeptText || position >= kMaxPositions) return made;
    std::optional<Entry> entry(Entry{message, made});
    std::lock_guard lock(mutex_);
    if (position >= entries_.size()) entries_.resize(position + 1);
    entries_[position].swap(entry);
    // The entry replaced (now in `entry`) is freed after the lock is released.
    return made;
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
