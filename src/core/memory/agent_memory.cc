/*
 * Keeps what a session learns in memory tiers and hands it back for the prompt. remember_success()
 * and remember_failure() shape an event into an item and pass it to remember(), which writes the
 * store first and the short-term queue second. The recall methods read only the store, and
 * memory_items_to_context_result() turns such items into context. with_config() can also start a
 * detached loop that prunes the store and shares nothing else with the object. A failing store
 * call ends remember() and stats() before either takes a lock.
 */
#include "core/memory/agent_memory.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/spawn.h"
#include "base/rt/time.h"

namespace zelvor::core::memory {
namespace {

constexpr std::string_view kLogTarget = "zelvor_code_core::memory";

// The separator goes between parts only, so one name stands alone and an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Ticks at a fixed rate from its start; the first tick, due at once, prunes nothing.
rt::Task<void> prune_periodically(std::shared_ptr<MemoryStore> store, std::chrono::seconds period, PruneConfig config) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Each deadline is counted from the one before, so the time a prune takes does not shift
        // the schedule. With a period of 10 s, a prune that starts at 10 and ends at 45 sets the
        // deadline to max(10, 35) = 35 below; the next pass makes it 45, so one prune runs at once
        // and the rate goes on from there.
        next += period;
        co_await rt::sleep(next - std::chrono::steady_clock::now());
        base::Result<std::uint64_t> pruned = co_await store->prune(config);
        // A failed prune is only logged; the loop goes on and tries again next period.
        if (!pruned) base::log::warn(kLogTarget, "memory prune failed: {}", pruned.error().message());
        // A prune that overran its period is not followed by a burst of catch-up ticks.
        next = std::max(next, std::chrono::steady_clock::now() - period);
    }
}

}  // namespace

AgentMemory::AgentMemory(std::shared_ptr<MemoryStore> store, MemoryConfig config)
    : long_term_(std::move(store)),
      short_term_(std::make_shared<ShortTerm>()),
      working_(std::make_shared<Working>()),
      config_(std::move(config)) {}

std::shared_ptr<AgentMemory> AgentMemory::with_config(std::shared_ptr<MemoryStore> store, MemoryConfig config) {
    if (config.prune) {
        // A period of 0 would leave no wait between prunes.
        auto period = std::chrono::seconds(std::max<std::uint64_t>(config.prune_interval_secs, 1));
        // The loop gets its own reference to the store and its own settings, because the arguments
        // are moved into the object below and the loop can outlive that object.
        rt::spawn_detached(prune_periodically(store, period, *config.prune));
    }
    return std::make_shared<AgentMemory>(std::move(store), std::move(config));
}

rt::Task<base::Result<void>> AgentMemory::remember(MemoryItem item) {
    // Passed without a move, since the item is needed again for the queue. No lock is held yet, so
    // items remembered at the same time are queued in the order their tasks get the lock, which
    // may differ from the order they were stored in.
    base::Result<void> stored = co_await long_term_->store(item);
    if (!stored) co_return stored;
    rt::RwLockWriteGuard guard = co_await short_term_->lock.write();
    short_term_->items.push_back(std::move(item));
    // Each call adds one item under the lock, so dropping one is enough to keep the cap. With a
    // cap of 100 the 101st item pushes out the first; with a cap of 0 the new item itself goes and
    // the queue stays empty.
    if (short_term_->items.size() > config_.max_short_term) short_term_->items.pop_front();
    co_return base::ok();
}

rt::Task<base::Result<void>> AgentMemory::remember_success(std::string prompt, std::vector<std::string> tool_names,
                                                           std::string result) {
    MemoryItem item = MemoryItem::create(fmt::format("Success: {}\nTools: {}\nResult: {}", prompt,
                                                     join(tool_names, ", "), result))
                          .with_importance(0.8f)
                          .with_tag("success")
                          .with_tag("pattern");
    item.memory_type = zelvor::memory::MemoryType::procedural;
    item = std::move(item).with_metadata("prompt", prompt).with_metadata("tools", join(tool_names, ","));
    co_return co_await remember(std::move(item));
}

rt::Task<base::Result<void>> AgentMemory::remember_failure(std::string prompt, std::string error,
                                                           std::vector<std::string> tool_names) {
    MemoryItem item = MemoryItem::create(fmt::format("Failure: {}\nError: {}\nAttempted tools: {}", prompt, error,
                                                     join(tool_names, ", ")))
                          .with_importance(0.9f)
                          .with_tag("failure")
                          .with_tag("avoid");
    item.memory_type = zelvor::memory::MemoryType::episodic;
    // The text above already has its own copy of both strings, so they can be moved. The tool
    // names go into the text only.
    item = std::move(item).with_metadata("prompt", std::move(prompt)).with_metadata("error", std::move(error));
    co_return co_await remember(std::move(item));
}

// The short-term queue is not searched as well: remember() puts an item there only once the store
// has accepted it.
rt::Task<base::Result<std::vector<MemoryItem>>> AgentMemory::recall_similar(std::string query, std::uint64_t limit) {
    co_return co_await long_term_->search(std::move(query), limit);
}

rt::Task<base::Result<std::vector<MemoryItem>>> AgentMemory::recall_by_tags(std::vector<std::string> tags,
                                                                            std::uint64_t limit) {
    co_return co_await long_term_->search_by_tags(std::move(tags), limit);
}

rt::Task<base::Result<std::vector<MemoryItem>>> AgentMemory::get_recent(std::uint64_t limit) {
    co_return co_await long_term_->get_recent(limit);
}

// Copies the items while the read lock is held, so the caller gets a snapshot that later changes
// do not touch.
rt::Task<std::vector<MemoryItem>> AgentMemory::get_working() {
    rt::RwLockReadGuard guard = co_await working_->lock.read();
    co_return working_->items;
}

rt::Task<void> AgentMemory::clear_working() {
    rt::RwLockWriteGuard guard = co_await working_->lock.write();
    working_->items.clear();
}

rt::Task<std::vector<MemoryItem>> AgentMemory::get_short_term() {
    rt::RwLockReadGuard guard = co_await short_term_->lock.read();
    co_return std::vector<MemoryItem>(short_term_->items.begin(), short_term_->items.end());
}

rt::Task<void> AgentMemory::clear_short_term() {
    rt::RwLockWriteGuard guard = co_await short_term_->lock.write();
    short_term_->items.clear();
}

// The store is counted before the locks are taken, so the numbers need not belong to one moment: a
// remember() that completes in between can give a long-term count of 0 beside a short-term count
// of 1.
rt::Task<base::Result<MemoryStats>> AgentMemory::stats() {
    base::Result<std::uint64_t> long_term = co_await long_term_->count();
    if (!long_term) co_return std::move(long_term).error();
    MemoryStats out;
    out.long_term_count = *long_term;
    // Both read locks are held together so that these two counts match each other.
    rt::RwLockReadGuard short_guard = co_await short_term_->lock.read();
    rt::RwLockReadGuard working_guard = co_await working_->lock.read();
    out.short_term_count = short_term_->items.size();
    out.working_count = working_->items.size();
    working_guard.unlock();
    short_guard.unlock();
    co_return out;
}

context::ContextResult memory_items_to_context_result(std::string provider, std::vector<MemoryItem> items) {
    context::ContextResult result(std::move(provider));
    for (auto& item : items) {
        // Score, size and source are worked out first, because the id and the content are moved
        // out of the item below.
        float relevance = item.relevance_score();
        // Integer division: 10 bytes count as 2 tokens; 3 bytes would give 0 and count as 1.
        std::uint64_t tokens = std::max<std::uint64_t>(item.content.size() / 4, 1);
        std::string source = "memory://" + item.id;
        context::ContextItem ctx = context::ContextItem(std::move(item.id), context::ContextType::memory,
                                                        std::move(item.content))
                                       .with_relevance(relevance)
                                       .with_source(std::move(source))
                                       .with_provenance("long_term_memory")
                                       .with_priority(0.35f)
                                       .with_trust(0.7f)
                                       .with_freshness(0.5f);
        ctx.token_count = tokens;
        result.add_item(std::move(ctx));
    }
    return result;
}

}  // namespace zelvor::core::memory
