// The agent memory: the three tiers, remembered successes and failures, statistics, the
// background prune task and recalled items as context.
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "core/memory/agent_memory.h"
#include "memory/file_memory_store.h"
#include "support/temp_tree.h"

namespace zelvor::core::memory {
namespace {

using namespace std::chrono_literals;
using base::Result;
using zelvor::memory::FileMemoryStore;
using zelvor::memory::MemoryType;

// Runs a task to its end on the calling thread and unwraps the executor's own result, so a task
// that could not be completed becomes a std::runtime_error, which gtest reports as a failed test
// by default. For a void task the if constexpr drops the return, and the function ends without a
// value.
template <typename T>
T run(rt::Task<T> task) {
    auto out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Peels off a second layer: run() unwraps the outcome of running the task, and this unwraps the
// Result that the task itself returned. A test that expects an error must call run() and look at
// the Result, because here the error would be thrown.
template <typename T>
T ok(rt::Task<Result<T>> task) {
    Result<T> out = run(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// A store whose store() and prune() can be told to fail; everything else answers empty.
class ScriptedStore final : public MemoryStore {
public:
    std::atomic<bool> fail_store{false};
    // Raised by the background prune task while the test thread polls it, so it has to be atomic.
    std::atomic<int> prunes{0};
    std::atomic<int> stored{0};

    rt::Task<Result<void>> store(MemoryItem) override {
        // The failure is answered before the counter moves, so stored counts accepted items only.
        if (fail_store) co_return base::Error("disk full");
        ++stored;
        co_return base::ok();
    }
    rt::Task<Result<std::optional<MemoryItem>>> retrieve(std::string) override { co_return std::optional<MemoryItem>(); }
    // A fixed error instead of an empty list lets a test tell that the store's search failure is
    // passed on and not swallowed.
    rt::Task<Result<std::vector<MemoryItem>>> search(std::string, std::uint64_t) override { co_return base::Error("no search"); }
    rt::Task<Result<std::vector<MemoryItem>>> search_by_tags(std::vector<std::string>, std::uint64_t) override {
        co_return std::vector<MemoryItem>();
    }
    rt::Task<Result<std::vector<MemoryItem>>> get_recent(std::uint64_t) override { co_return std::vector<MemoryItem>(); }
    rt::Task<Result<std::vector<MemoryItem>>> get_important(float, std::uint64_t) override {
        co_return std::vector<MemoryItem>();
    }
    rt::Task<Result<void>> delete_(std::string) override { co_return base::ok(); }
    rt::Task<Result<void>> clear() override { co_return base::ok(); }
    // Follows the accepted writes alone; delete_ and clear do not lower it.
    rt::Task<Result<std::uint64_t>> count() override { co_return static_cast<std::uint64_t>(stored.load()); }
    rt::Task<Result<std::uint64_t>> prune(zelvor::memory::PruneConfig) override {
        // Counted before the error is returned, so a test can see that pruning was tried again
        // after it had failed.
        ++prunes;
        co_return base::Error("prune broke");
    }
};

class AgentMemoryTest : public ::testing::Test {
protected:
    // Opens the file store inside the fixture's temporary tree and keeps a second handle to it in
    // store_, so a test can ask the store directly and compare that with what the memory reports.
    // A second call replaces store_ and opens the same directory again.
    std::shared_ptr<AgentMemory> open_memory(MemoryConfig config = {}) {
        store_ = ok(FileMemoryStore::open(tree_.root() / "mem"));
        return AgentMemory::with_config(store_, std::move(config));
    }

    // Declared before store_ on purpose of lifetime: members are destroyed in reverse order, so
    // the fixture lets go of its store before the tree holding the store's directory goes away.
    testing::TempTree tree_;
    std::shared_ptr<FileMemoryStore> store_;
};

TEST_F(AgentMemoryTest, NewMemoryIsEmpty) {
    auto memory = open_memory();
    // Comparing the written JSON pins the field names and their order as well as the three zeros.
    EXPECT_EQ(base::json::write(ok(memory->stats())),
              R"({"long_term_count":0,"short_term_count":0,"working_count":0})");
    EXPECT_TRUE(run(memory->get_working()).empty());
    // Clearing a tier that is already empty must complete normally; run() would throw otherwise.
    run(memory->clear_working());
    EXPECT_EQ(memory->config().max_short_term, 100u);
    EXPECT_EQ(memory->config().prune_interval_secs, 3600u);
}

TEST_F(AgentMemoryTest, ShortTermKeepsTheNewestUpToItsCap) {
    auto memory = open_memory();
    // One item more than the default cap of 100: "item 0" falls out of the short-term tier, so the
    // front is "item 1" and the back "item 100", while the store still holds all 101.
    for (int i = 0; i < 101; ++i) ok(memory->remember(MemoryItem::create("item " + std::to_string(i))));
    auto short_term = run(memory->get_short_term());
    ASSERT_EQ(short_term.size(), 100u);
    EXPECT_EQ(short_term.front().content, "item 1");
    EXPECT_EQ(short_term.back().content, "item 100");
    EXPECT_EQ(ok(store_->count()), 101u);

    // Clearing the short-term tier must leave the long-term one alone: the count stays 101 and
    // get_recent still finds its three items.
    run(memory->clear_short_term());
    EXPECT_TRUE(run(memory->get_short_term()).empty());
    EXPECT_EQ(ok(memory->stats()).long_term_count, 101u);
    EXPECT_EQ(ok(memory->get_recent(3)).size(), 3u);

    MemoryConfig none;
    // A cap of zero means that nothing is kept in the short-term tier, not that there is no limit.
    // The item still reaches the shared store, which goes from 101 to 102.
    none.max_short_term = 0;
    auto zero = AgentMemory::with_config(store_, none);
    ok(zero->remember(MemoryItem::create("kept only in the store")));
    EXPECT_TRUE(run(zero->get_short_term()).empty());
    EXPECT_EQ(ok(store_->count()), 102u);
}

TEST_F(AgentMemoryTest, RememberSuccessAndFailure) {
    auto memory = open_memory();
    ok(memory->remember_success("add tests", {"read", "edit"}, "done"));
    ok(memory->remember_failure("add tests", "timeout", {"bash"}));
    ok(memory->remember_success("nothing", {}, "ok"));
    // The tier lists items oldest first, so the indexes 0, 1 and 2 follow the three calls above.
    // The size is asserted before indexing because a shorter list would be read past its end.
    auto items = run(memory->get_short_term());
    ASSERT_EQ(items.size(), 3u);

    const MemoryItem& success = items[0];
    // The tool names are joined in two ways: with a comma and a blank in the content, with a bare
    // comma in the metadata.
    EXPECT_EQ(success.content, "Success: add tests\nTools: read, edit\nResult: done");
    EXPECT_EQ(success.importance, 0.8f);
    EXPECT_EQ(success.tags, (std::vector<std::string>{"success", "pattern"}));
    EXPECT_EQ(success.memory_type, MemoryType::procedural);
    EXPECT_EQ(success.metadata, (std::map<std::string, std::string>{{"prompt", "add tests"}, {"tools", "read,edit"}}));

    const MemoryItem& failure = items[1];
    EXPECT_EQ(failure.content, "Failure: add tests\nError: timeout\nAttempted tools: bash");
    EXPECT_EQ(failure.importance, 0.9f);
    EXPECT_EQ(failure.tags, (std::vector<std::string>{"failure", "avoid"}));
    EXPECT_EQ(failure.memory_type, MemoryType::episodic);
    // A failure keeps its error in the metadata but not its tools; those appear only in the
    // content text.
    EXPECT_EQ(failure.metadata, (std::map<std::string, std::string>{{"prompt", "add tests"}, {"error", "timeout"}}));

    // An empty tool list still leaves its line in the content, trailing blank included, and its
    // key in the metadata with an empty value; at() would throw if the key were missing.
    EXPECT_EQ(items[2].content, "Success: nothing\nTools: \nResult: ok");
    EXPECT_EQ(items[2].metadata.at("tools"), "");

    // The long-term tier answers the recall queries.
    EXPECT_EQ(ok(memory->recall_similar("ADD TESTS", 5)).size(), 2u);
    // Only the failure carries the tag "avoid"; the two successes are tagged "success" and
    // "pattern".
    auto failures = ok(memory->recall_by_tags({"avoid"}, 5));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].id, failure.id);
    // Reads the item back past the memory, which shows that the long-term copy equals the
    // short-term one.
    auto stored = ok(store_->retrieve(success.id));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, success);
}

TEST(AgentMemory, FailedStoreChangesNoTier) {
    auto store = std::make_shared<ScriptedStore>();
    auto memory = AgentMemory::with_config(store, {});
    ok(memory->remember(MemoryItem::create("first")));
    // Set only after one item has gone in: a short-term size that stays 1 shows both that the
    // failed item was not added and that the earlier one was not lost.
    store->fail_store = true;
    Result<void> failed = run(memory->remember_failure("p", "e", {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "disk full");
    EXPECT_EQ(run(memory->get_short_term()).size(), 1u);
    Result<std::vector<MemoryItem>> recalled = run(memory->recall_similar("x", 5));
    ASSERT_FALSE(recalled);
    EXPECT_EQ(recalled.error().message(), "no search");
}

TEST(AgentMemory, BackgroundPruneRunsEveryPeriodAfterFailures) {
    auto store = std::make_shared<ScriptedStore>();
    MemoryConfig config;
    config.prune = zelvor::memory::PruneConfig{10, 30, 0.2f};
    // One second in place of the default 3600 lets the test live through several periods.
    config.prune_interval_secs = 1;
    // Created before the memory, so that warnings are captured from the moment the background task
    // can run.
    base::log::CaptureSink logs;
    auto memory = AgentMemory::with_config(store, config);
    // A wait of 300 ms ends well inside the first one-second period, so a prune done right at the
    // start would already show up in the counter.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(store->prunes.load(), 0);  // the first tick prunes nothing
    // Polls for up to 100 times 100 ms, about ten seconds, and stops early at the second prune, so
    // a slow machine does not fail the test. Two are needed: the second shows that the first error
    // did not end the loop, and since the counter rises before the error is returned, waiting for
    // one could read the log before its warning was written.
    for (int waited = 0; waited < 100 && store->prunes.load() < 2; ++waited) std::this_thread::sleep_for(100ms);
    EXPECT_GE(store->prunes.load(), 2);
    bool warned = false;
    for (const auto& e : logs.events()) {
        if (e.level == base::log::Level::warn && e.message == "memory prune failed: prune broke") warned = true;
    }
    EXPECT_TRUE(warned);
}

TEST(MemoryContext, ItemsBecomeMemoryContext) {
    MemoryItem small = MemoryItem::create("abc").with_importance(1.0f);
    // 400 characters count as 100 tokens and the three of "abc" still count as one, which gives
    // the total of 101.
    MemoryItem sized = MemoryItem::create(std::string(400, 'x'));
    std::string small_id = small.id;
    context::ContextResult r = memory_items_to_context_result("memory", {small, sized});
    EXPECT_EQ(r.provider, "memory");
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.total_tokens, 101u);
    const context::ContextItem& first = r.items[0];
    EXPECT_EQ(first.id, small_id);
    EXPECT_EQ(first.context_type, context::ContextType::memory);
    EXPECT_EQ(first.content, "abc");
    EXPECT_EQ(first.token_count, 1u);
    EXPECT_EQ(first.source, "memory://" + small_id);
    EXPECT_NEAR(first.relevance, 1.0f, 1e-4);
    EXPECT_EQ(first.provenance(), "long_term_memory");
    // The exact double is the float 0.35 widened; a comparison with the double literal 0.35 would
    // fail.
    EXPECT_EQ(first.metadata.at("zelvor.context.priority").get<double>(), 0.3499999940395355);
    EXPECT_EQ(first.trust(), 0.7f);
    EXPECT_EQ(first.freshness(), 0.5f);
    EXPECT_EQ(r.items[1].token_count, 100u);
    EXPECT_NEAR(r.items[1].relevance, 0.65f, 1e-4);

    // No items is not an error: the result is empty and its token total is zero.
    context::ContextResult empty = memory_items_to_context_result("memory", {});
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(empty.total_tokens, 0u);
}

}  // namespace
}  // namespace zelvor::core::memory
