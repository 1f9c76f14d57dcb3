// The kept wire texts of sent messages: small messages are kept and given again, large ones are
// rendered every time and never held by the cache, so a large argument is not kept a second time.
#include "core/llm/message_text_cache.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvor::core::llm {
namespace {

Message tool_call_of(std::size_t bytes) {
    Message m;
    m.role = "assistant";
    m.content.push_back(ContentBlock::ToolUse{"c1", "write", {{"content", std::string(bytes, 'x')}}});
    return m;
}

TEST(MessageTextCache, KeepsSmallTextsAndHoldsNoLargeOne) {
    struct Case {
        std::size_t bytes;
        bool kept;
    };
    const Case cases[] = {{10, true}, {MessageTextCache::kMaxKeptText - 100, true}, {MessageTextCache::kMaxKeptText + 1, false},
                          {4 << 20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        MessageTextCache cache;
        const Message message = tool_call_of(c.bytes);
        int renders = 0;
        auto render = [&] {
            ++renders;
            return std::string(c.bytes, 'w');
        };
        std::shared_ptr<const std::string> first = cache.text(0, message, render);
        // Held by the caller alone unless the cache keeps it.
        EXPECT_EQ(first.use_count(), c.kept ? 2 : 1);
        std::shared_ptr<const std::string> second = cache.text(0, message, render);
        EXPECT_EQ(renders, c.kept ? 1 : 2);
        EXPECT_EQ(second == first, c.kept);
        EXPECT_EQ(*second, *first);
    }
}

}  // namespace
}  // namespace zelvor::core::llm
