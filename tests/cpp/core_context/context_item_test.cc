// Context items (builders, scoring metadata, XML), results, and the static provider's walk.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "core/context/context_item.h"
#include "core/context/context_provider.h"

namespace zelvor::core::context {
namespace {

// Gives "w0 w1 w2" and so on, with the digit starting over after 9, so each word is two bytes and
// n words take 3n - 1 bytes.
std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i % 10);
    return out;
}

TEST(ContextItem, BuildersClampAndReplace) {
    ContextItem item = ContextItem("id", ContextType::skill, "x")
                           .with_priority(1.7f)
                           .with_trust(-0.2f)
                           .with_freshness(0.35f)
                           .with_relevance(2.0f)
                           .with_source("a")
                           .with_source("b")
                           .with_provenance("skill_registry");
    // The setters clamp to the range 0 to 1 before storing: 1.7 becomes 1 and -0.2 becomes 0.
    EXPECT_EQ(item.metadata.at("zelvor.context.priority"), nlohmann::json(1.0));
    EXPECT_EQ(item.metadata.at("zelvor.context.trust"), nlohmann::json(0.0));
    // The float 0.35 is widened to double when stored, which exposes its rounding. Reading it back
    // as a float below gives exactly 0.35f again.
    EXPECT_EQ(item.metadata.at("zelvor.context.freshness").get<double>(), 0.3499999940395355);
    EXPECT_EQ(item.relevance, 1.0f);
    // A repeated setter replaces the earlier value, so the last source wins.
    EXPECT_EQ(item.source, "b");
    EXPECT_EQ(item.provenance(), "skill_registry");
    EXPECT_EQ(item.priority(), 1.0f);
    EXPECT_EQ(item.trust(), 0.0f);
    EXPECT_EQ(item.freshness(), 0.35f);
    ContextItem copy = item;
    EXPECT_EQ(copy, item);
}

TEST(ContextItem, GettersReadOnlyNumbers) {
    struct Case {
        nlohmann::json stored;
        float priority;
    };
    // Values written into the metadata directly bypass the setters, so the getter has to check
    // them itself. Integers count as numbers and are clamped, 5 to 1 and -3 to 0. A numeric
    // string, a boolean, null and containers all read as 0.
    const Case cases[] = {{"0.9", 0.0f}, {5, 1.0f}, {-3, 0.0f}, {0.25, 0.25f}, {true, 0.0f},
                          {nullptr, 0.0f}, {nlohmann::json::array(), 0.0f}, {nlohmann::json::object(), 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        ContextItem item("i", ContextType::resource, "x");
        item.metadata["zelvor.context.priority"] = c.stored;
        EXPECT_EQ(item.priority(), c.priority);
    }
    ContextItem numbered("i", ContextType::resource, "x");
    numbered.metadata["zelvor.context.provenance"] = 3;
    // A provenance that is not a string reads as absent rather than being converted to text.
    EXPECT_FALSE(numbered.provenance().has_value());
    EXPECT_EQ(ContextItem("i", ContextType::memory, "x").priority(), 0.0f);
}

TEST(ContextItem, Xml) {
    ContextItem hint = ContextItem("project_hint", ContextType::resource, "Python project").with_source("zelvor://project-hint");
    EXPECT_EQ(hint.to_xml(), "<context source=\"zelvor://project-hint\" type=\"Resource\">\nPython project\n</context>");
    // Without a source the attribute is left out altogether. The body is written as it is, with
    // quotes, angle brackets and ampersands unescaped.
    EXPECT_EQ(ContextItem("m", ContextType::memory, "a \"<b>\" & c").to_xml(),
              "<context type=\"Memory\">\na \"<b>\" & c\n</context>");
}

TEST(ContextItem, EstimateTokens) {
    // The estimate is the number of runs between white space, with a minimum of 1 even for empty
    // text. A double space separates once, the no-break and ideographic spaces separate too, and a
    // Japanese phrase without spaces is a single run.
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"", 1}, {"   \n\t", 1}, {"a b  c", 3}, {"one\u00a0two\u3000three", 3}, {"x", 1}, {"日本語 text", 2}};
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(estimate_tokens(text), expected);
    }
}

TEST(ContextQuery, Defaults) {
    ContextQuery q = ContextQuery("prompt").with_session_id("s1").with_session_id("s2");
    EXPECT_EQ(q.query, "prompt");
    EXPECT_EQ(q.context_types, std::vector<ContextType>{ContextType::resource});
    EXPECT_EQ(q.max_results, 10u);
    EXPECT_EQ(q.max_tokens, 4000u);
    EXPECT_EQ(q.session_id, "s2");
    EXPECT_TRUE(q.params.empty());
}

TEST(ContextResult, AddItemCountsStoredTokens) {
    ContextResult r("p");
    EXPECT_EQ(r.total_tokens, 0u);
    EXPECT_FALSE(r.truncated);
    r.add_item(ContextItem("a", ContextType::resource, "many words here"));
    // Adding sums the stored `token_count` and does not estimate: three words with no stored count
    // add 0, while the item below adds its stored 7 although its text is one word.
    EXPECT_EQ(r.total_tokens, 0u);
    ContextItem sized("b", ContextType::resource, "x");
    sized.token_count = 7;
    r.add_item(sized);
    EXPECT_EQ(r.total_tokens, 7u);
    EXPECT_EQ(r.items.size(), 2u);
}

// The body is a single word, so its estimate would be 1; totals in the thousands show that the
// stored count is what gets used.
ContextItem sized(std::string id, std::uint64_t tokens) {
    ContextItem item(std::move(id), ContextType::resource, "body");
    item.token_count = tokens;
    return item;
}

TEST(StaticProvider, Walk) {
    struct Case {
        std::string name;
        std::vector<ContextItem> items;
        std::uint64_t max_results;
        std::uint64_t max_tokens;
        std::vector<std::string> ids;
        std::uint64_t total;
        bool truncated;
    };
    // The walk stops at the first item that does not fit and does not look for smaller ones later.
    // After 3000 tokens the 2000 would make 5000, so it ends there, although the 500 behind it
    // would fit in 4000. Landing on the limit exactly is not truncation, but leaving items out
    // because of the result limit is.
    const std::vector<Case> cases = {
        {"zero results acts as one", {sized("a", 1), sized("b", 1)}, 0, 100, {"a"}, 1, true},
        {"item limit", {sized("a", 1), sized("b", 1), sized("c", 1)}, 2, 4000, {"a", "b"}, 2, true},
        {"stops at the first overflow", {sized("a", 3000), sized("b", 2000), sized("c", 500)}, 10, 4000, {"a"}, 3000, true},
        {"exact fit", {sized("a", 3000), sized("b", 1000)}, 10, 4000, {"a", "b"}, 4000, false},
        {"estimated sizes", {ContextItem("a", ContextType::resource, "one two three")}, 10, 4000, {"a"}, 3, false},
        {"empty", {}, 10, 4000, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StaticContextProvider provider("static", c.items);
        ContextQuery query("ignored");
        query.max_results = c.max_results;
        query.max_tokens = c.max_tokens;
        auto result = rt::block_on(provider.query(query));
        ASSERT_TRUE(result && *result);
        const ContextResult& r = **result;
        EXPECT_EQ(r.provider, "static");
        std::vector<std::string> ids;
        for (const auto& item : r.items) ids.push_back(item.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(r.total_tokens, c.total);
        EXPECT_EQ(r.truncated, c.truncated);
        // An item that came without a count leaves with its estimate filled in, so whoever adds up
        // the returned items gets the same total.
        for (const auto& item : r.items) EXPECT_NE(item.token_count, 0u);
    }
}

TEST(StaticProvider, CutsAnItemThatAloneIsTooLarge) {
    // These 6000 words are over the 4000-token limit and take 17999 bytes, more than the 16000
    // that 4000 tokens allow at four bytes each. Being the first item, it is shortened instead of
    // dropped.
    std::string text = words(6000);
    StaticContextProvider provider("static", {ContextItem("big", ContextType::resource, text)});
    ContextResult r = provider.select(ContextQuery("q"));
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.items[0].token_count, 4000u);
    EXPECT_EQ(r.total_tokens, 4000u);
    const std::string& cut = r.items[0].content;
    ASSERT_TRUE(cut.ends_with("\n\n[context truncated]"));
    // 21 is the length of the marker, its two line breaks included.
    std::string kept = cut.substr(0, cut.size() - 21);
    EXPECT_LE(kept.size(), 16000u);
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    EXPECT_NE(kept.back(), ' ');

    // A cut never splits a character, and the marker comes even when nothing had to go.
    ContextItem wide("wide", ContextType::resource, std::string(3, 'a') + "\u00e9\u00e9 end");
    // The stored count of 50 makes the item too large. One token allows four bytes, but the fourth
    // is the first half of a two-byte letter, so the cut moves back to three.
    wide.token_count = 50;
    ContextQuery one("q");
    one.max_tokens = 1;
    ContextResult w = StaticContextProvider("s", {wide}).select(one);
    EXPECT_EQ(w.items[0].content, "aaa\n\n[context truncated]");
    ContextItem small("small", ContextType::resource, "ab ");
    // The three bytes fit in the four allowed, yet the stored count of 9 is over the limit, so the
    // item is still treated as cut: the trailing space goes and the marker is added.
    small.token_count = 9;
    ContextResult s = StaticContextProvider("s", {small}).select(one);
    EXPECT_EQ(s.items[0].content, "ab\n\n[context truncated]");
}

TEST(StaticProvider, DefaultTurnCompleteSucceeds) {
    StaticContextProvider provider("static", {});
    auto done = rt::block_on(provider.on_turn_complete("s", "p", "a"));
    ASSERT_TRUE(done);
    // There are two layers to check: the line above covers running the task, this one the
    // provider's own result.
    EXPECT_TRUE(*done);
    EXPECT_EQ(provider.name(), "static");
}

}  // namespace
}  // namespace zelvor::core::context
