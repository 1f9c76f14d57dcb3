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

TEST(MessageTextCache, KeepFirstFreesTheTextsPastTheCount) {
    MessageTextCache cache;
    const Message message = tool_call_of(10);
    auto render = [] { return std::string("t"); };
    std::shared_ptr<const std::string> last;
    for (std::size_t i = 0; i < 5; ++i) last = cache.text(i, message, render);
    EXPECT_EQ(cache.kept(), 5u);
    cache.keep_first(7);
    EXPECT_EQ(cache.kept(), 5u);
    cache.keep_first(2);
    EXPECT_EQ(cache.kept(), 2u);
    EXPECT_EQ(last.use_count(), 1);  // the cache let go of it
    int renders = 0;
    cache.text(1, message, [&] {
        ++renders;
        return std::string("t");
    });
    EXPECT_EQ(renders, 0);
    cache.keep_first(0);
    EXPECT_EQ(cache.kept(), 0u);
}

}  // namespace
}  // namespace zelvor::core::llm
