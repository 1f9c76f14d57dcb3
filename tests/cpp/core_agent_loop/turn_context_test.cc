// The once-per-run turn context: hooks, harness intent and injected context, providers, memory,
// the project hint, assembly into the system prompt; and the prompt-perception functions.
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "core/agent/loop/context_perception.h"
#include "core/agent/loop/queue_forwarder.h"
#include "core/context/context_provider.h"
#include "core/memory/agent_memory.h"
#include "support/scripted_model.h"
#include "support/temp_tree.h"

namespace zelvor::core::agent {
namespace {

using namespace zelvor::core::agent::testing;
using hooks::HookEventType;
using hooks::HookResult;

// A memory store whose search answers with fixed items, or fails.
class FixedStore final : public zelvor::memory::MemoryStore {
public:
    // Filled by the test directly. The lookups return copies, so one store can serve several
    // preparations.
    std::vector<zelvor::memory::MemoryItem> items;
    // Makes search fail and nothing else; the other lookups go on answering.
    bool fail = false;
    using Items = base::Result<std::vector<zelvor::memory::MemoryItem>>;

    rt::Task<base::Result<void>> store(zelvor::memory::MemoryItem) override { co_return base::Result<void>(); }
    rt::Task<base::Result<std::optional<zelvor::memory::MemoryItem>>> retrieve(std::string) override {
        co_return std::optional<zelvor::memory::MemoryItem>();
    }
    // Neither the query nor the limit is looked at, so a test sees exactly the items it put in, in
    // that order.
    rt::Task<Items> search(std::string, std::uint64_t) override {
        if (fail) co_return base::Error("store offline");
        co_return items;
    }
    rt::Task<Items> search_by_tags(std::vector<std::string>, std::uint64_t) override { co_return items; }
    rt::Task<Items> get_recent(std::uint64_t) override { co_return items; }
    rt::Task<Items> get_important(float, std::uint64_t) override { co_return items; }
    rt::Task<base::Result<void>> delete_(std::string) override { co_return base::Result<void>(); }
    rt::Task<base::Result<void>> clear() override { co_return base::Result<void>(); }
    // Zero whatever the store holds: code that relies on the count or on pruning cannot be tested
    // with this store.
    rt::Task<base::Result<std::uint64_t>> count() override { co_return std::uint64_t{0}; }
    rt::Task<base::Result<std::uint64_t>> prune(zelvor::memory::PruneConfig) override { co_return std::uint64_t{0}; }
};

// A provider that counts its queries and fails when asked to.
class CountingProvider final : public context::ContextProvider {
public:
    CountingProvider(std::string name, std::vector<context::ContextItem> items, bool fail = false)
        : name_(std::move(name)), items_(std::move(items)), fail_(fail) {}
    std::string name() const override { return name_; }
    rt::Task<base::Result<context::ContextResult>> query(context::ContextQuery query) override {
        // Counted before the failure is decided, so a provider that fails still shows that it was
        // asked.
        ++queries;
        // The marker tells a query without a session id from one whose id is an empty text.
        last_session = query.session_id.value_or("<none>");
        if (fail_) co_return base::Error("index missing");
        context::ContextResult result(name_);
        for (const auto& item : items_) result.add_item(item);
        co_return result;
    }
    int queries = 0;
    std::string last_session;

private:
    std::string name_;
    std::vector<context::ContextItem> items_;
    bool fail_;
};

context::ContextItem item(std::string id, std::string content) {
    // Built before the next statement moves the id away; made later, it would be built from a
    // moved-from string.
    std::string source = "file://" + id;
    context::ContextItem i = context::ContextItem(std::move(id), context::ContextType::resource, std::move(content))
                                 .with_source(std::move(source));
    // Fixed figures, so that every item made here carries the same weight and size and only its
    // text tells it from another.
    i.relevance = 0.8f;
    i.token_count = 5;
    return i;
}

// What one preparation leaves behind: the prompt for the turn, the assembled system prompt and the
// events in the order they were sent.
struct Prepared {
    std::string prompt;
    std::string system_prompt;
    std::vector<AgentEvent> events;
};

// The loop is taken by reference and must outlive the task. The other arguments are taken by
// value, because a coroutine may run on after its caller's temporaries are gone.
rt::Task<Prepared> prepare_task(AgentLoop& loop, std::string prompt, std::optional<std::string> session_id,
                                bool with_events) {
    OptionalEventSender tx;
    std::optional<rt::Receiver<AgentEvent>> rx;
    if (with_events) {
        // Nobody reads until the preparation is over, so the 64 places must hold all events of one
        // call.
        auto [sender, receiver] = rt::channel<AgentEvent>(64);
        tx = std::move(sender);
        rx.emplace(std::move(receiver));
    }
    auto [turn_prompt, system_prompt] = co_await loop.prepare_turn_context(session_id, "BASE", prompt, 0, tx);
    // The drain ends only when the channel closes, so this sender has to go first; kept until the
    // end of the function, it would leave the drain waiting forever.
    tx.reset();
    std::vector<AgentEvent> events;
    // Without a receiver the events stay empty, so a test that asks for none must not look at
    // them.
    if (rx) events = co_await drain(std::move(*rx));
    co_return Prepared{std::move(turn_prompt), std::move(system_prompt), std::move(events)};
}

class TurnContextTest : public ::testing::Test {
protected:
    // No model client is set: preparing the context takes place before any call to the model.
    TurnContextTest() {
        loop.config = AgentConfig::defaults();
        loop.tool_context = tools::ToolContext(workspace.root());
    }
    Prepared prepare(std::string prompt, std::optional<std::string> session_id = "s1", bool with_events = true) {
        // Runs the task to its end on the calling thread, so when prepare returns the hooks,
        // providers and logs can be read without further waiting.
        auto out = rt::block_on(prepare_task(loop, std::move(prompt), std::move(session_id), with_events));
        EXPECT_TRUE(out.has_value());
        return std::move(out).value();
    }
    std::vector<HookEventType> fired_kinds() const {
        std::vector<HookEventType> out;
        for (const auto& e : hooks->fired()) out.push_back(e.event_type());
        return out;
    }

    zelvor::testing::TempTree workspace;
    // Created for every test but without effect until the test puts it into
    // loop.config.hook_executor.
    std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
    AgentLoop loop;
};

// The workspace is empty and there are no providers, hooks or memory, so nothing may be added to
// either text, not even a separator.
TEST_F(TurnContextTest, WithNothingConfiguredThePromptsPassThrough) {
    Prepared p = prepare("hello", "s1", false);
    EXPECT_EQ(p.prompt, "hello");
    EXPECT_EQ(p.system_prompt, "BASE");
}

TEST_F(TurnContextTest, ProvidersAreQueriedInOrderAndTheirItemsReachTheSystemPrompt) {
    auto good = std::make_shared<CountingProvider>("docs", std::vector{item("a", "Parser notes")});
    auto empty = std::make_shared<CountingProvider>("empty", std::vector<context::ContextItem>{});
    // This provider has an item, but it fails before handing it over: the item must not turn up in
    // the prompt.
    auto broken = std::make_shared<CountingProvider>("broken", std::vector{item("b", "x")}, true);
    // The order matters: the resolving event lists the providers as they stand here, including the
    // one that will fail.
    loop.config.context_providers = {good, empty, broken};
    // The sink has to exist before prepare runs, or the warning would be gone by the time it is
    // looked for.
    base::log::CaptureSink logs;
    Prepared p = prepare("summarise the notes", std::nullopt);
    EXPECT_EQ(good->queries, 1);
    EXPECT_EQ(broken->queries, 1);
    EXPECT_EQ(good->last_session, "");  // absent session id goes as the empty text
    // An exact comparison: one block for the good provider, and no trace of the empty or the
    // broken one. A failing provider costs its own items, not the turn.
    EXPECT_EQ(p.system_prompt, "BASE\n\n<context source=\"file://a\" type=\"Resource\">\nParser notes\n</context>");
    EXPECT_EQ(kinds(p.events), (std::vector<std::string>{"context_resolving", "context_resolved"}));
    auto* resolving = std::get_if<ContextResolvingEvent>(&p.events[0]);
    EXPECT_EQ(resolving->providers, (std::vector<std::string>{"docs", "empty", "broken"}));
    bool warned = false;
    for (const auto& e : logs.events()) warned |= e.message == "Context provider 'broken' failed: index missing";
    EXPECT_TRUE(warned);
}

// The prompt holds "where is", which does lead to the perception hook in a test below. Without
// providers there is no search to steer, so only pre_prompt fires and no resolving event is sent.
TEST_F(TurnContextTest, NoProvidersMeansNoIntentHooks) {
    loop.config.hook_executor = hooks;
    Prepared p = prepare("where is the config file?");
    EXPECT_EQ(fired_kinds(), (std::vector<HookEventType>{HookEventType::pre_prompt}));
    EXPECT_EQ(kinds(p.events), (std::vector<std::string>{"context_resolved"}));
}

TEST_F(TurnContextTest, PrePromptRewriteIsUsedOnlyWhenItIsAString) {
    loop.config.hook_executor = hooks;
    // A number in place of the text, a missing key and a blocking answer all leave the prompt as
    // it was. Note that a block from this hook does not stop the turn.
    const std::vector<std::pair<HookResult, std::string>> cases = {
        {HookResult::continue_with(nlohmann::json{{"prompt", "fix the tests"}}), "fix the tests"},
        {HookResult::continue_with(nlohmann::json{{"prompt", 3}}), "original"},
        {HookResult::continue_with(nlohmann::json{{"other", "x"}}), "original"},
        {HookResult{HookResult::Block{"no"}}, "original"},
    };
    for (const auto& [answer, expected] : cases) {
        hooks->answers[HookEventType::pre_prompt] = answer;
        EXPECT_EQ(prepare("original").prompt, expected);
    }
}

TEST_F(TurnContextTest, InjectedContextReplacesTheProviders) {
    auto provider = std::make_shared<CountingProvider>("docs", std::vector{item("a", "from provider")});
    loop.config.context_providers = {provider};
    loop.config.hook_executor = hooks;
    // A confidence as low as 0.3 is still acted on, and null target hints are accepted: they give
    // the target type "unknown" checked below.
    hooks->answers[HookEventType::intent_detection] = HookResult::continue_with(
        nlohmann::json{{"detected_intent", "debug"}, {"confidence", 0.3}, {"target_hints", nullptr}});
    hooks->answers[HookEventType::pre_context_perception] = HookResult::continue_with(nlohmann::json{
        {"facts", {{{"content", "The cache is disabled"}, {"source", "ahp://fact"}, {"confidence", 0.9}}}},
        {"suggestions", {"run the slow tests"}}});
    Prepared p = prepare("hello there");  // no local keyword: only the harness intent leads on
    // Once the harness has supplied the context, the providers are not asked at all, rather than
    // asked and then dropped.
    EXPECT_EQ(provider->queries, 0);
    EXPECT_NE(p.system_prompt.find("The cache is disabled"), std::string::npos);
    EXPECT_NE(p.system_prompt.find("Harness suggestions:\n- run the slow tests"), std::string::npos);
    auto fired = hooks->fired();
    // In order: pre_prompt, intent_detection, pre_context_perception. The last one must carry the
    // intent that the second one answered, which shows how one hook feeds the next.
    ASSERT_EQ(fired.size(), 3u);
    auto* perception = std::get_if<hooks::PreContextPerceptionEvent>(&fired[2]);
    ASSERT_NE(perception, nullptr);
    EXPECT_EQ(perception->intent, "debug");
    EXPECT_EQ(perception->target_type, "unknown");
}

TEST_F(TurnContextTest, BlockedOrUnreadableHarnessContext) {
    auto provider = std::make_shared<CountingProvider>("docs", std::vector{item("a", "from provider")});
    loop.config.context_providers = {provider};
    loop.config.hook_executor = hooks;
    // A local keyword ("where is") leads to the perception hook.
    hooks->answers[HookEventType::pre_context_perception] = HookResult{HookResult::Block{"private"}};
    Prepared blocked = prepare("where is the cache?");
    // A block means no context at all: falling back to the providers here would get round the
    // harness's decision.
    EXPECT_EQ(provider->queries, 0);
    EXPECT_EQ(blocked.system_prompt, "BASE");
    // A refine answer has no facts: it does not read as injected context; the providers answer.
    hooks->answers[HookEventType::pre_context_perception] = HookResult::continue_with(
        nlohmann::json{{"refined_intent", nullptr}, {"refined_target", nullptr}, {"scope_hints", {"src"}}});
    base::log::CaptureSink logs;
    Prepared refined = prepare("where is the cache?");
    // The count runs on from the blocked call, where it stayed at 0, so 1 means that this call
    // alone asked the provider.
    EXPECT_EQ(provider->queries, 1);
    EXPECT_NE(refined.system_prompt.find("from provider"), std::string::npos);
    bool warned = false;
    for (const auto& e : logs.events()) warned |= e.message == "Failed to parse injected context, falling back to providers";
    EXPECT_TRUE(warned);
}

TEST_F(TurnContextTest, RecalledMemoriesAreAnnouncedAndAssembled) {
    auto store = std::make_shared<FixedStore>();
    // The ids are set by hand to m0, m1 and m2 so that the source of a recalled memory can be
    // predicted in the prompt.
    for (int i = 0; i < 3; ++i) {
        auto m = zelvor::memory::MemoryItem::create("memory " + std::to_string(i));
        m.id = "m" + std::to_string(i);
        store->items.push_back(m);
    }
    loop.config.memory = memory::AgentMemory::with_config(store, {});
    Prepared p = prepare("recall");
    // One event for each memory, then one for the search as a whole, and the resolved event last.
    EXPECT_EQ(kinds(p.events), (std::vector<std::string>{"memory_recalled", "memory_recalled", "memory_recalled",
                                                         "memories_searched", "context_resolved"}));
    auto* searched = std::get_if<MemoriesSearchedEvent>(&p.events[3]);
    EXPECT_EQ(searched->result_count, 3u);
    EXPECT_NE(p.system_prompt.find("memory://m1"), std::string::npos);

    // The same loop again, now with a failing search. Memory is a help and not a condition: the
    // turn goes on with a warning, and neither recall nor search is announced.
    store->fail = true;
    base::log::CaptureSink logs;
    Prepared failed = prepare("recall");
    EXPECT_EQ(kinds(failed.events), (std::vector<std::string>{"context_resolved"}));
    bool warned = false;
    for (const auto& e : logs.events()) warned |= e.message == "Failed to recall memory context";
    EXPECT_TRUE(warned);
}

TEST_F(TurnContextTest, ProjectHintUnlessGuidelinesAreSet) {
    // The marker's name decides; what the file contains plays no part in the text checked here.
    workspace.write("go.mod", "module x\n");
    Prepared p = prepare("hello", "s1", false);
    EXPECT_NE(p.system_prompt.find("<context source=\"zelvor://project-hint\" type=\"Resource\">\n## Project "
                                   "Context\n\nThis is a **Go** project."),
              std::string::npos);
    // go.mod is still there, but once the guidelines slot is set the hint is left out.
    loop.config.prompt_slots.guidelines = "";
    EXPECT_EQ(prepare("hello", "s1", false).system_prompt, "BASE");
}

TEST(ProjectHintTest, FirstMarkerWins) {
    // The expected text is whatever follows "This is a **". Longer entries tell variants of one
    // language apart, such as the two Python hints, and the closing stars in "C / C++**" keep it
    // from matching the generic Makefile label. App.CSPROJ shows that the extension is compared
    // with its letter case.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"Cargo.toml", "package.json"}, "Rust"},
        {{"App.sln", "Cargo.toml"}, "C# / .NET"},
        {{"setup.py", "requirements.txt"}, "Python** project. Legacy"},
        {{"pyproject.toml", "setup.py"}, "Python** project. Use the package manager"},
        {{"build.gradle", "build.gradle.kts"}, "Java / Gradle"},
        {{"CMakeLists.txt", "Makefile"}, "C / C++**"},
        {{"App.CSPROJ"}, ""},
        {{}, ""},
    };
    // A fresh tree for every case, so no marker is left over to win against the next one.
    for (const auto& [files, expected] : cases) {
        zelvor::testing::TempTree tree;
        for (const auto& f : files) tree.write(f, "x");
        std::string hint = detect_project_hint(tree.root());
        if (expected.empty()) {
            EXPECT_EQ(hint, "") << files.size();
        } else {
            EXPECT_NE(hint.find("This is a **" + expected), std::string::npos) << hint;
        }
    }
    zelvor::testing::TempTree dir;
    // Only the name has to exist: a directory called like a marker counts as well.
    dir.mkdir("Cargo.toml");
    EXPECT_NE(detect_project_hint(dir.root()).find("**Rust**"), std::string::npos);
    // A workspace that cannot be read gives no hint instead of an error, so the turn can go on.
    EXPECT_EQ(detect_project_hint("/nonexistent/workspace"), "");
}

TEST(ContextPerceptionTest, LocalIntentTargetAndDomain) {
    struct Case {
        std::string prompt;
        std::optional<std::string> intent;
        std::string target_type, target_name, domain;
    };
    // These rows pin plain text matching, not understanding. "Explain how the algorithm works"
    // gets the domain "go", though those letters occur only inside "algorithm", and "research" is
    // the only word holding "search" in the row that yields "locate". Change the matching and
    // these rows change with it.
    const std::vector<Case> cases = {
        {"Where is the config file?", "locate", "file", "Where", "general"},
        {"Explain how the algorithm works", "understand", "unknown", "Explain", "go"},
        {"Please research the history of this module", "locate", "module", "Please", "general"},
        {"why is `parse_config` slow?", "reason", "file", "parse_config", "general"},
        {"hello there", std::nullopt, "", "", ""},
    };
    for (const auto& c : cases) {
        auto event = detect_local_context_perception_intent(c.prompt, "s", "/w");
        // No intent means no event at all, so the remaining columns of that row are not looked at.
        if (!c.intent) {
            EXPECT_FALSE(event) << c.prompt;
            continue;
        }
        ASSERT_TRUE(event) << c.prompt;
        EXPECT_EQ(event->intent, *c.intent) << c.prompt;
        EXPECT_EQ(event->target_type, c.target_type) << c.prompt;
        EXPECT_EQ(event->target_name, c.target_name) << c.prompt;
        EXPECT_EQ(event->domain, c.domain) << c.prompt;
        EXPECT_EQ(event->query, c.prompt);
        EXPECT_EQ(event->urgency, "normal");
    }
    // Each of these words is passed over as a question word, which leaves no target. In the table
    // above "Where" with a capital letter is taken as a name.
    EXPECT_EQ(extract_target_name_from_prompt("what find where"), "");
    // A name in double quotes wins over one in single quotes, even when it comes later.
    EXPECT_EQ(extract_target_name_from_prompt("open 'one' then \"two\""), "two");
    // Words are split at white space of any script: an ideographic or no-break space separates too.
    EXPECT_EQ(extract_target_name_from_prompt("fix\u3000the\u3000parser"), "parser");
    EXPECT_EQ(extract_target_name_from_prompt("fix\u00a0the\u00a0parser now"), "parser");
    EXPECT_EQ(extract_target_name_from_prompt("fix\u3000parser"), "");  // two words
}

TEST(ContextPerceptionTest, LanguageHints) {
    EXPECT_EQ(detect_language_hint("修复这个错误"), "zh");
    EXPECT_EQ(detect_language_hint("ひらがな"), "ja");
    // Mixed Han characters and kana read as zh; only a text of kana alone, as in the line above,
    // gives ja.
    EXPECT_EQ(detect_language_hint("漢字とかな"), "zh");
    EXPECT_EQ(detect_language_hint("안녕하세요"), "ko");
    EXPECT_EQ(detect_language_hint("مرحبا"), "ar");
    EXPECT_EQ(detect_language_hint("привет"), "ru");
    EXPECT_EQ(detect_language_hint("hello"), std::nullopt);
}

TEST(ContextPerceptionTest, HarnessIntentAndInjectedContext) {
    // The confidence is a whole number here and must be read as well as a fraction.
    auto intent = IntentDetectionResult::from_value(
        nlohmann::json{{"detected_intent", "inspect"}, {"confidence", 1}, {"target_hints", {{"domain", "db"}}}});
    ASSERT_TRUE(intent);
    auto event = build_pre_context_perception_from_intent(*intent, "look at the function parse_x now", "s", "/w");
    EXPECT_EQ(event.intent, "inspect");
    // The prompt says "function", but with a harness intent the type comes from the hints alone.
    // The name, which the hints lack too, is taken from the prompt: "look".
    EXPECT_EQ(event.target_type, "unknown");
    EXPECT_EQ(event.domain, "db");
    EXPECT_EQ(event.target_name, "look");
    // Without a confidence the answer is not accepted as an intent.
    EXPECT_FALSE(IntentDetectionResult::from_value(nlohmann::json{{"detected_intent", "x"}}));

    // Three kinds of content, each turned into a result of its own, in the order facts, summary,
    // knowledge.
    auto injected = InjectedContext::from_value(nlohmann::json{
        {"facts", {{{"content", "c"}, {"source", "s"}, {"confidence", 1.7}}}},
        {"project_summary", {{"project_name", "zv"}, {"structure_description", ""}}},
        {"knowledge", {"abc"}}});
    ASSERT_TRUE(injected);
    auto results = injected_context_to_results(*injected);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].provider, "ahp_harness");
    // The confidence of 1.7 is cut to 1.0, for trust and relevance alike, so a harness cannot
    // outrank everything else by a large number.
    EXPECT_FLOAT_EQ(results[0].items[0].trust(), 1.0f);
    EXPECT_FLOAT_EQ(results[0].items[0].relevance, 1.0f);
    // The fact came without an id, so one is made: 36 characters is the length of a UUID in text
    // form, 32 digits and 4 hyphens.
    EXPECT_EQ(results[0].items[0].id.size(), 36u);
    // The blank description adds no line of its own.
    EXPECT_EQ(results[1].items[0].content, "Project: zv\n");
    // The size is estimated from the text: three characters still count as one token and not as
    // zero.
    EXPECT_EQ(results[2].items[0].token_count, 1u);
    EXPECT_FALSE(InjectedContext::from_value(nlohmann::json{{"scope_hints", {}}}));
    // Being readable and having content are different things: an empty list of facts is accepted
    // but gives no result.
    EXPECT_TRUE(injected_context_to_results(*InjectedContext::from_value(nlohmann::json{{"facts", nlohmann::json::array()}})).empty());
}

TEST(QueueEventForwarderTest, ForwardsBusEventsUntilCancelled) {
    rt::Broadcast<AgentEvent> bus(16);
    // A copy of the bus that shares its channel: events sent on bus below reach a forwarder
    // started with this one.
    std::optional<rt::Broadcast<AgentEvent>> bus_opt = bus;
    auto [sender, receiver] = rt::channel<AgentEvent>(16);
    OptionalEventSender tx = sender;
    // With either end missing there is nothing to forward, so no task is started.
    EXPECT_FALSE(QueueEventForwarder::start(std::nullopt, tx, {}).has_task());
    EXPECT_FALSE(QueueEventForwarder::start(bus_opt, std::nullopt, {}).has_task());
    rt::CancellationToken token;
    {
        QueueEventForwarder forwarder = QueueEventForwarder::start(bus_opt, tx, token);
        ASSERT_TRUE(forwarder.has_task());
        // Sent right after start returned. It arrives only if start itself subscribes to the bus;
        // a subscription made later by the task could miss it and leave recv waiting.
        bus.send(AgentEvent{QueueAlertEvent{"warn", "depth", "queue is deep"}});
        auto got = rt::block_on(receiver.recv());
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(event_type_name(**got), "queue_alert");
        token.cancel();
        // The first pause lets the task notice the cancellation, the second gives a wrongly
        // forwarded event time to arrive. Without the second one the check below could pass too
        // early.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bus.send(AgentEvent{QueueAlertEvent{"warn", "depth", "after cancel"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(receiver.try_recv());
    }
}

// The run's channel closes with the run: once the run's own sender and its forwarder are gone, the
// channel reads closed at once, not when the aborted forwarder task has unwound on some worker.
// Repeated, because the old way lost that race only most of the time.
TEST(QueueEventForwarderTest, DroppingItClosesTheRunChannelAtOnce) {
    rt::Broadcast<AgentEvent> bus(16);
    std::optional<rt::Broadcast<AgentEvent>> bus_opt = bus;
    for (int round = 0; round < 200; ++round) {
        auto [sender, receiver] = rt::channel<AgentEvent>(16);
        {
            // The sender is moved, not copied, so no handle to the channel is left outside this
            // block.
            OptionalEventSender tx = std::move(sender);
            // Declared after tx and so destroyed before it. When the block ends, both of the
            // channel's senders are gone.
            QueueEventForwarder forwarder = QueueEventForwarder::start(bus_opt, tx, {});
            ASSERT_TRUE(forwarder.has_task());
        }
        // try_recv does not wait, so a sender still held by a task elsewhere would show up here.
        // The kind of the error matters: an open but empty channel fails as well, only not as
        // closed.
        base::Result<AgentEvent> next = receiver.try_recv();
        ASSERT_FALSE(next);
        ASSERT_EQ(next.error().kind(), base::ErrorKind::closed) << "round " << round;
    }
    // A moved-into forwarder lets go of the run it replaced.
    auto [first_tx, first_rx] = rt::channel<AgentEvent>(4);
    auto [second_tx, second_rx] = rt::channel<AgentEvent>(4);
    {
        OptionalEventSender first = std::move(first_tx);
        OptionalEventSender second = std::move(second_tx);
        QueueEventForwarder forwarder = QueueEventForwarder::start(bus_opt, first, {});
        // Now the forwarder holds the last sender of the first run, so the assignment that follows
        // is the only thing that can close that channel.
        first.reset();
        forwarder = QueueEventForwarder::start(bus_opt, second, {});
        second.reset();
        base::Result<AgentEvent> closed = first_rx.try_recv();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().kind(), base::ErrorKind::closed);
        // The replacement must work as well as the release: the second run's channel is open and
        // gets the event.
        bus.send(AgentEvent{QueueAlertEvent{"warn", "depth", "to the second run"}});
        auto got = rt::block_on(second_rx.recv());
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(event_type_name(**got), "queue_alert");
    }
}

}  // namespace
}  // namespace zelvor::core::agent
