// The context assembler: deduplication, ranking, and the overall and per-group budgets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context/assembler.h"

namespace zelvor::core::context {
namespace {

// The settings the turn context uses.
const ContextAssembler kTurn{6, 2500, 12, 4000};

// The token count is set directly, so the budgets in these tests do not depend on the length of
// the body.
ContextItem item(std::string id, std::uint64_t tokens, float relevance = 0.5f) {
    ContextItem out(std::move(id), ContextType::resource, "body");
    out.token_count = tokens;
    return std::move(out).with_relevance(relevance);
}

ContextResult result(std::string provider, std::vector<ContextItem> items) {
    ContextResult r(std::move(provider));
    for (auto& i : items) r.add_item(std::move(i));
    return r;
}

// Keeps the order of the assembly, so comparing ids checks the ranking as well as the selection.
std::vector<std::string> ids(const ContextAssembly& a) {
    std::vector<std::string> out;
    for (const auto& i : a.items) out.push_back(i.id);
    return out;
}

TEST(Assembler, DeduplicatesBySourceThenId) {
    // Two ids but one source, so these are duplicates. The better score wins although it arrives
    // later, from another provider, and dropping the other marks the assembly as truncated.
    ContextItem low = item("a", 10, 0.3f).with_source("file:///x");
    ContextItem high = item("b", 10, 0.6f).with_source("file:///x");
    auto a = kTurn.assemble({result("p1", {low}), result("p2", {high})});
    EXPECT_EQ(ids(a), std::vector<std::string>{"b"});
    EXPECT_TRUE(a.truncated);

    ContextItem first = item("first", 10, 0.5f).with_source("file:///y");
    ContextItem second = item("second", 10, 0.5f).with_source("file:///y");
    a = kTurn.assemble({result("p1", {first}), result("p2", {second})});
    EXPECT_EQ(ids(a), std::vector<std::string>{"first"});  // a full tie keeps the first seen
    EXPECT_TRUE(a.truncated);

    // Equal score, higher relevance wins: 0.55 + 0 against 0.3 + 0.25.
    ContextItem by_priority = item("p", 10, 0.3f).with_priority(1.0f).with_source("s:1");
    ContextItem by_relevance = item("r", 10, 0.55f).with_source("s:1");
    // The two scores must be exactly equal, or the case below would be decided by score and never
    // reach the relevance tie-break.
    EXPECT_EQ(context_score(by_priority), context_score(by_relevance));
    a = kTurn.assemble({result("p1", {by_priority, by_relevance})});
    EXPECT_EQ(ids(a), std::vector<std::string>{"r"});

    // Without a source the id identifies an item, so these two are kept.
    a = kTurn.assemble({result("p", {item("x", 10), item("y", 10)})});
    EXPECT_EQ(a.items.size(), 2u);
    EXPECT_FALSE(a.truncated);
    // Different sources keep both items despite the equal id: the id counts only when there is no
    // source.
    a = kTurn.assemble({result("p", {item("same", 10).with_source("s:1"), item("same", 10).with_source("s:2")})});
    EXPECT_EQ(a.items.size(), 2u);
    // An empty source is still a source. Both items share it, tie on everything else, and the
    // first one stays.
    ContextItem empty_source = item("e1", 10).with_source("");
    a = kTurn.assemble({result("p", {empty_source, item("e2", 10).with_source("")})});
    EXPECT_EQ(ids(a), std::vector<std::string>{"e1"});
}

TEST(Assembler, Ranking) {
    ContextItem plain = item("plain", 10, 0.5f);
    ContextItem boosted = item("boosted", 10, 0.3f).with_priority(1.0f).with_source("s:2");
    // Full trust adds 0.15 here, which lifts 0.25 to the 0.4 of the next item and leaves relevance
    // to decide between them.
    ContextItem rel = item("rel", 10, 0.25f).with_trust(1.0f).with_source("s:3");  // 0.4, relevance 0.25
    ContextItem rel2 = item("rel2", 10, 0.4f).with_source("s:4");                  // 0.4, relevance 0.4
    EXPECT_EQ(context_score(rel), context_score(rel2));
    // Equal in score and relevance to the next item but smaller, 5 tokens against 6. The id starts
    // with z so that sorting by id alone would give the opposite order.
    ContextItem small = item("zsmall", 5, 0.1f).with_source("s:5");
    ContextItem big = item("big", 6, 0.1f).with_source("s:6");
    ContextItem b_id = item("b", 5, 0.05f).with_source("s:7");
    ContextItem a_id = item("a", 5, 0.05f).with_source("s:8");
    // No group limits and very high overall ones, so nothing is dropped and only the order is
    // tested.
    ContextAssembler roomy{std::nullopt, std::nullopt, 100, 100000};
    auto a = roomy.assemble({result("p", {plain, boosted, rel, rel2, big, small, b_id, a_id})});
    // From the top: 0.55 for boosted (0.3 plus 0.25 for priority), 0.5 for plain, then the pair at
    // 0.4 by relevance, the pair at 0.1 by fewer tokens, and finally a before b by id alone.
    EXPECT_EQ(ids(a), (std::vector<std::string>{"boosted", "plain", "rel2", "rel", "zsmall", "big", "a", "b"}));
    EXPECT_FALSE(a.truncated);
}

TEST(Assembler, GroupItemLimit) {
    std::vector<ContextItem> memories;
    for (int i = 0; i < 7; ++i) {
        ContextItem m("m" + std::to_string(i), ContextType::memory, "body");
        m.token_count = 100;
        memories.push_back(m);
    }
    auto a = kTurn.assemble({result("memory", memories)});
    // The seven items share one group. All of them would fit the other limits, 700 tokens against
    // 2500 and 7 items against 12, so the group limit of 6 drops the last.
    EXPECT_EQ(a.items.size(), 6u);
    EXPECT_EQ(a.total_tokens, 600u);
    EXPECT_TRUE(a.truncated);
}

TEST(Assembler, TokenBudgets) {
    // Each source has its own prefix, and so its own group; a and b together would exceed the 2500
    // tokens of a single group.
    auto a = kTurn.assemble({result("p", {item("a", 2400, 0.9f).with_source("g1:x"), item("b", 1500, 0.8f).with_source("g2:x"),
                                          item("c", 900, 0.7f).with_source("g3:x"), item("d", 100, 0.6f).with_source("g4:x")})});
    // Items a and b use 3900 tokens. Adding c would make 4800, so it is skipped, but the search
    // goes on and d brings the total to exactly 4000, which is allowed.
    EXPECT_EQ(ids(a), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(a.total_tokens, 4000u);
    EXPECT_TRUE(a.truncated);

    // It would fit the overall 4000 tokens, but exceeds the 2500 of its group.
    a = kTurn.assemble({result("p", {item("huge", 3000).with_source("g:x")})});
    EXPECT_TRUE(a.items.empty());
    EXPECT_TRUE(a.truncated);

    // No token count is set, so the size has to be estimated from the content: 40 single-letter
    // words with 39 spaces between them, counted as 40 tokens.
    ContextItem unsized("words", ContextType::resource, std::string(40 * 2 - 1, ' '));
    for (int i = 0; i < 40; ++i) unsized.content[i * 2] = 'w';
    a = ContextAssembler{std::nullopt, std::nullopt, 10, 40}.assemble({result("p", {unsized})});
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.total_tokens, 40u);
    // The estimate is used for the budget and the total, but is not written back to the item.
    EXPECT_EQ(a.items[0].token_count, 0u);
    // One token short of the estimate, so the item is left out.
    a = ContextAssembler{std::nullopt, std::nullopt, 10, 39}.assemble({result("p", {unsized})});
    EXPECT_TRUE(a.items.empty());
}

TEST(Assembler, OverallItemLimit) {
    auto spread = [](int n) {
        std::vector<ContextItem> items;
        const char* groups[] = {"a", "b", "c"};
        // At most 5 items per group, below the group limit of 6, so of the 13 items only the
        // overall limit of 12 can drop one.
        int per[] = {5, 5, 3};
        int made = 0;
        for (int g = 0; g < 3 && made < n; ++g) {
            for (int i = 0; i < per[g] && made < n; ++i, ++made) {
                items.push_back(item(std::string(groups[g]) + std::to_string(i), 10).with_provenance(groups[g]));
            }
        }
        return items;
    };
    auto a = kTurn.assemble({result("p", spread(13))});
    EXPECT_EQ(a.items.size(), 12u);
    EXPECT_TRUE(a.truncated);
    a = kTurn.assemble({result("p", spread(12))});
    EXPECT_EQ(a.items.size(), 12u);
    EXPECT_FALSE(a.truncated);

    // A limit of zero admits nothing; it does not mean unlimited. The same holds for the token
    // limit below, whereas nullopt switches a group limit off.
    a = ContextAssembler{std::nullopt, std::nullopt, 0, 4000}.assemble({result("p", {item("x", 1)})});
    EXPECT_TRUE(a.items.empty());
    EXPECT_TRUE(a.truncated);
    a = ContextAssembler{std::nullopt, std::nullopt, 5, 0}.assemble({result("p", {item("x", 1)})});
    EXPECT_TRUE(a.items.empty());
    EXPECT_TRUE(a.truncated);
    a = kTurn.assemble({});
    EXPECT_TRUE(a.items.empty());
    EXPECT_EQ(a.total_tokens, 0u);
    // Truncated means that something was left out, so an empty input does not set it.
    EXPECT_FALSE(a.truncated);
    EXPECT_EQ(a.to_xml(), "");
}

TEST(Assembler, GroupKeys) {
    // Per-group limit of one item shows which items share a group.
    ContextAssembler one_each{1, std::nullopt, 100, 100000};
    auto a = one_each.assemble({result(
        "p", {item("m1", 1, 0.9f).with_source("memory://1"), item("m2", 1, 0.8f).with_source("memory://2"),
              item("h", 1, 0.7f).with_source("zelvor://project-hint"), item("d", 1, 0.6f).with_source("docs/guide.md"),
              item("d2", 1, 0.5f).with_source("docs/other.md"), item("prov", 1, 0.4f).with_source("memory://3").with_provenance("x"),
              item("t", 1, 0.3f)})});
    // Only m2 is dropped, because it shares the memory scheme with m1. The two docs paths have no
    // scheme and do not share a group, and provenance takes precedence over the source, which
    // keeps prov out of the memory group.
    EXPECT_EQ(ids(a), (std::vector<std::string>{"m1", "h", "d", "d2", "prov", "t"}));
}

TEST(Assembler, XmlOfTwoItems) {
    ContextAssembly a;
    a.items = {ContextItem("a", ContextType::resource, "one"), ContextItem("b", ContextType::skill, "two").with_source("s")};
    // The source attribute is written only when one is set, and a blank line separates the items.
    EXPECT_EQ(a.to_xml(), "<context type=\"Resource\">\none\n</context>\n\n<context source=\"s\" type=\"Skill\">\ntwo\n</context>");
}

}  // namespace
}  // namespace zelvor::core::context
