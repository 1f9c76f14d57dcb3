// Opening sessions: new, for an agent definition, for a worker and resumed, each driven through one
// run against the loopback fake provider; bad model references; the pieces a session is built from.
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "core/confirmation/manager.h"
#include "core/context/context_provider.h"
#include "core/hooks/engine.h"
#include "core/mcp/manager.h"
#include "core/queue/session_lane_queue.h"
#include "core/runs/runs.h"
#include "core/session/agent.h"
#include "core/session/agent_session.h"
#include "core/session/builder.h"
#include "core/session/definitions.h"
#include "core/store/session_store.h"
#include "core/subagent/registry.h"
#include "core/tools/executor.h"
#include "core_session/support.h"
#include "core_tools/fake_tool.h"
#include "lane/queue.h"
#include "support/temp_tree.h"

namespace zelvor::core::session {
namespace {

using testing::chat_answer;
using testing::contains;
using testing::run_prompt;
using testing::warnings;
using zelvor::testing::FakeProviderProcess;
using zelvor::testing::TempTree;

// Fixture for tests that need an agent with a provider behind it. The fake provider process is
// shared by the whole suite, while the workspace tree belongs to one test, since gtest builds a
// new fixture object for each. Tests of apply_agent_definition use plain TEST because they open no
// session.
class SessionTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The hook has to be static, so the process is
    // kept in a static pointer and deleted by hand in TearDownTestSuite.
    static void SetUpTestSuite() { fake_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    // Tests read the recorded requests by index from 0 and expect their own queued answers, so
    // what an earlier test left in the shared process must be dropped first.
    void SetUp() override { fake_->reset(); }

    // Builds an agent from a config that points at the fake provider; extra is further config
    // text, such as a sessions_dir line. A failure is thrown because ASSERT macros return void and
    // cannot be used in a function that returns a value; gtest reports the exception as a test
    // failure.
    std::shared_ptr<Agent> make_agent(const std::string& extra = "") {
        auto agent = Agent::create(testing::provider_acl(fake_->url("/v1"), extra));
        if (!agent) throw std::runtime_error(agent.error().chain());
        return std::move(agent).value();
    }

    // The JSON body of the index-th request the provider received.
    nlohmann::json request_body(std::size_t index) {
        auto requests = fake_->requests();
        // Too few requests yields a JSON null instead of an access past the end of the list.
        if (requests.size() <= index) return nullptr;
        // The provider reports each body as a string holding JSON text, so it takes a second parse
        // to look inside.
        return nlohmann::json::parse(requests[index]["body"].get<std::string>());
    }

    // Returns the content of the first system message, or an empty string when there is none. The
    // body is const here, so it must already hold a "messages" key: the const operator[] of the
    // JSON library does not insert a missing one.
    static std::string system_text(const nlohmann::json& body) {
        for (const auto& message : body["messages"]) {
            if (message["role"] == "system") return message["content"].get<std::string>();
        }
        return {};
    }

    static FakeProviderProcess* fake_;
    TempTree workspace;
};

FakeProviderProcess* SessionTest::fake_ = nullptr;

TEST_F(SessionTest, NewSessionRunsAgainstTheProvider) {
    auto agent = make_agent();
    workspace.write("AGENTS.md", "Always run the tests.\n");
    auto session = agent->session(workspace.root().string());
    ASSERT_TRUE(session) << session.error().chain();
    const auto& s = **session;
    // The pattern is that of a random UUID in lower case: the third group starts with the version
    // digit 4 and the fourth with 8, 9, a or b, which carry the variant bits.
    EXPECT_TRUE(std::regex_match(s.session_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << s.session_id;
    EXPECT_EQ(s.model_name(), "openai/m");
    // The f suffix matters: 0.8 has no exact binary form, so the float 0.8f and the double 0.8 are
    // different values and an exact comparison between them would fail.
    EXPECT_EQ(s.config.auto_compact_threshold, 0.8f);
    EXPECT_FALSE(s.config.confirmation_manager);
    EXPECT_FALSE(s.lane_queue);
    EXPECT_FALSE(s.memory);
    EXPECT_FALSE(s.session_store);
    EXPECT_EQ(s.hook_count(), 0u);
    EXPECT_TRUE(s.history_messages().empty());
    EXPECT_EQ(s.verification_summary_text(), "Verification skipped: no reports.");
    EXPECT_TRUE(s.verification_presets().empty());
    // Looks for a sample of the built-in tools and not for the exact list, so adding a tool does
    // not break this test.
    auto names = s.tool_names();
    for (const char* name : {"read", "bash", "generate_object", "search_skills", "batch", "program"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }

    // The answer has to be queued before the prompt is sent, because run_prompt returns with the
    // finished result.
    fake_->enqueue(chat_answer("hello back"));
    auto result = run_prompt(s, "hello");
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->text, "hello back");
    auto body = request_body(0);
    // The provider prefix picks the provider and is not sent on: the session calls itself
    // "openai/m", the request says "m".
    EXPECT_EQ(body["model"], "m");
    EXPECT_NE(system_text(body).find("Always run the tests."), std::string::npos);
}

// A reference is split at its first slash. "openai/m/x" thus asks provider "openai" for model
// "m/x", and "openai/" asks it for the empty name; both fail in the lookup. "gpt-4o" has no slash
// and fails earlier, with the format message.
TEST_F(SessionTest, ModelReferences) {
    auto agent = make_agent();
    struct Case {
        std::optional<std::string> model;
        std::string error;  // empty: opens
    };
    // The default model is "m", so "openai/other" shows that the override is really used and that
    // the session did not fall back.
    const std::vector<Case> cases = {
        {"openai/other", ""},
        {"gpt-4o", "model format must be 'provider/model' (e.g., 'openai/gpt-4o')"},
        {"nope/m", "provider 'nope' or model 'm' not found in config"},
        {"openai/", "provider 'openai' or model '' not found in config"},
        {"openai/m/x", "provider 'openai' or model 'm/x' not found in config"},
    };
    for (const auto& c : cases) {
        SessionOptions options;
        options.model = c.model;
        auto session = agent->session(workspace.root().string(), std::move(options));
        if (c.error.empty()) {
            ASSERT_TRUE(session) << session.error().chain();
            EXPECT_EQ((*session)->model_name(), *c.model);
        } else {
            ASSERT_FALSE(session) << *c.model;
            EXPECT_EQ(session.error().chain(), c.error);
        }
    }
}

TEST_F(SessionTest, TemperatureOnlyWithAModelOverride) {
    auto agent = make_agent();
    // The sink must exist before the session is opened, since the warning is logged while opening
    // and not when the prompt runs.
    base::log::CaptureSink sink;
    SessionOptions ignored;
    ignored.temperature = 0.25f;
    auto plain = agent->session(workspace.root().string(), std::move(ignored));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(contains(warnings(sink),
                         "temperature/thinking_budget set without model override - these will be ignored. Use "
                         "with_model() to apply LLM parameter overrides."));
    // Both answers are queued at once: the first run takes "a" and the run of the second session
    // takes "b". The requests follow the same order, so index 0 belongs to the plain session and
    // index 1 to the one with a model.
    fake_->enqueue(nlohmann::json::array({chat_answer("a"), chat_answer("b")}));
    ASSERT_TRUE(run_prompt(**plain, "x"));
    EXPECT_FALSE(request_body(0).contains("temperature"));

    SessionOptions applied;
    // Naming the model the agent would use anyway is enough: it is the presence of an override
    // that makes the temperature count, not a different model.
    applied.model = "openai/m";
    applied.temperature = 0.25f;
    applied.session_id = "given-id";
    auto with_model = agent->session(workspace.root().string(), std::move(applied));
    ASSERT_TRUE(with_model);
    EXPECT_EQ((*with_model)->session_id, "given-id");
    ASSERT_TRUE(run_prompt(**with_model, "y"));
    // 0.25 is a power of two, so it passes from float to JSON text and back to double unchanged
    // and can be compared exactly.
    EXPECT_EQ(request_body(1)["temperature"], 0.25);
}

TEST_F(SessionTest, WorkspaceAndAgentsMd) {
    auto agent = make_agent();
    // A workspace that does not exist is no error when opening: the session comes up and keeps the
    // path as it was given.
    auto missing = agent->session("/nowhere/at/all");
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)->workspace, std::filesystem::path("/nowhere/at/all"));

    // How AGENTS.md comes to be in the tree: as a plain file, as a link to a file under the same
    // root, or as a link to a file outside it.
    enum class Shape { file, link_inside, link_outside };
    struct Case {
        std::optional<std::string> content;
        std::optional<std::uint64_t> tokens;  // none: no provider
        Shape shape = Shape::file;
    };
    // No provider is expected for a missing file, for one holding nothing but white space, and for
    // one that is not UTF-8, as the byte 0xff never occurs in UTF-8. The counts are words split at
    // white space: "three words here" gives 3, "nowhitespace" gives 1.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {" \n\t\n", std::nullopt},
        {"three words here", 3},
        {"nowhitespace", 1},
        {std::string("bad \xff utf8"), std::nullopt},
        {"kept in docs", 3, Shape::link_inside},
        // A link out of the workspace (to a secret, say) is not read into the prompt.
        {"outside secret", std::nullopt, Shape::link_outside},
    };
    for (const auto& c : cases) {
        // A fresh tree for each case, so that the AGENTS.md file or link of the case before cannot
        // be found by the next one.
        TempTree tree;
        if (c.content && c.shape == Shape::file) tree.write("AGENTS.md", *c.content);
        if (c.shape == Shape::link_inside) {
            tree.write("docs/agents.md", *c.content);
            tree.symlink("AGENTS.md", "docs/agents.md");
        }
        if (c.shape == Shape::link_outside) {
            std::ofstream(tree.outside_dir() / "secret") << *c.content;
            tree.symlink("AGENTS.md", tree.outside_dir() / "secret");
        }
        std::vector<std::shared_ptr<context::ContextProvider>> providers;
        // Called directly, without a session, so that the list shows exactly what this step adds:
        // one provider or none.
        push_agents_md_context(tree.root(), providers);
        if (!c.tokens) {
            EXPECT_TRUE(providers.empty()) << c.content.value_or("<none>");
            continue;
        }
        ASSERT_EQ(providers.size(), 1u);
        EXPECT_EQ(providers[0]->name(), "agents_md");
        // Two layers are checked before the items are read: the outcome of waiting for the task,
        // and the result of the query inside it.
        auto found = rt::block_on(providers[0]->query(context::ContextQuery{}));
        ASSERT_TRUE(found && *found);
        ASSERT_EQ((*found)->items.size(), 1u);
        const auto& item = (*found)->items[0];
        // The count covers the file's own text and leaves out the heading put before it: for "kept
        // in docs" it is 3 although the item's content is longer.
        EXPECT_EQ(item.token_count, *c.tokens);
        EXPECT_EQ(item.content, "# Project Instructions (AGENTS.md)\n\n" + *c.content);
        // For the link that stays inside the tree the source still names AGENTS.md, not
        // docs/agents.md, which it points to.
        EXPECT_EQ(item.source, "file://" + (tree.root() / "AGENTS.md").string());
        EXPECT_NE(item.content.find(*c.content), std::string::npos);
        EXPECT_EQ(item.provenance(), "workspace_instructions");
    }
}

TEST_F(SessionTest, RuntimePiecesFromOptions) {
    auto agent = make_agent();
    // The count covers the whole process, so the test compares with the value from before the
    // session and does not expect a fixed number.
    auto schedulers_before = lane::live_scheduler_tasks();
    TempTree tree;
    // A plain file where a directory is needed: creating "file/memory" below it has to fail
    // whatever rights the test runs with.
    auto blocker = tree.write("file", "x");
    base::log::CaptureSink sink;
    SessionOptions options;
    options.queue_config = queue::SessionQueueConfig{};
    options.confirmation_policy = confirmation::ConfirmationPolicy::enabled_policy();
    options.memory_dir = (blocker / "memory").string();
    options.auto_compact_threshold = 0.5f;
    options.max_tool_rounds = 3;
    auto session = agent->session(workspace.root().string(), std::move(options));
    ASSERT_TRUE(session);
    // Refers into the session that the result holds, so it must not be used after the reset
    // further down.
    auto& s = **session;
    ASSERT_TRUE(s.lane_queue);
    EXPECT_GT(lane::live_scheduler_tasks(), schedulers_before);
    EXPECT_TRUE(std::dynamic_pointer_cast<confirmation::ConfirmationManager>(s.config.confirmation_manager));
    // A memory store that cannot be created does not stop the session from opening. The session
    // goes without memory and keeps the reason in init_warning, to be logged later by
    // warn_deferred_init.
    EXPECT_FALSE(s.memory);
    ASSERT_TRUE(s.init_warning);
    EXPECT_TRUE(s.init_warning->starts_with("Failed to create file memory store: ")) << *s.init_warning;
    EXPECT_EQ(s.config.auto_compact_threshold, 0.5f);
    EXPECT_EQ(s.config.max_tool_rounds, 3u);
    // Drops what was logged while opening, so the message found below can come from
    // warn_deferred_init alone.
    sink.clear();
    s.warn_deferred_init();
    EXPECT_TRUE(contains(warnings(sink), "Session init warning: " + *s.init_warning));

    // The scheduler ends once the session is gone.
    session->reset();
    // The scheduler stops on its own time after the session is released, so the count is polled:
    // up to 500 tries 10 ms apart, about 5 seconds, leaving as soon as it is back at the old
    // value.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = lane::live_scheduler_tasks() == schedulers_before;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
}

TEST_F(SessionTest, StoresAndProvidersGivenInOptionsWin) {
    TempTree tree;
    auto sessions_dir = tree.root() / "sessions";
    // The agent's own config names a sessions directory, which the first session must pass over
    // for the store in its options and the second must fall back to.
    auto agent = make_agent("sessions_dir = \"" + sessions_dir.string() + "\"\n");
    auto given_store = std::make_shared<store::MemorySessionStore>();
    auto given_manager = std::make_shared<confirmation::ConfirmationManager>(
        confirmation::ConfirmationPolicy{}, rt::Broadcast<agent::AgentEvent>(4));
    SessionOptions options;
    options.session_store = given_store;
    options.confirmation_manager = given_manager;
    // The policy alone would make the session build a manager of its own. With both set, the
    // pointer comparison below shows that the given manager is the one in use.
    options.confirmation_policy = confirmation::ConfirmationPolicy::enabled_policy();
    auto session = agent->session(workspace.root().string(), std::move(options));
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->session_store, given_store);
    EXPECT_EQ((*session)->config.confirmation_manager, given_manager);
    // The directory is absent because the store built from it was never needed. This has to be
    // checked before the second session, which creates it.
    EXPECT_FALSE(std::filesystem::exists(sessions_dir));

    auto from_dir = agent->session(workspace.root().string());
    ASSERT_TRUE(from_dir);
    EXPECT_TRUE((*from_dir)->session_store);
    EXPECT_TRUE(std::filesystem::is_directory(sessions_dir));
}

// A handler opens sessions on one of the runtime's own threads: the pieces that wait on the runtime
// are there all the same.
TEST_F(SessionTest, OpenedOnARuntimeThreadIsWhole) {
    auto agent = make_agent();
    // Agent and path are passed as parameters, which are copied into the coroutine's frame,
    // whereas captures would live in the lambda object. The checks are folded into one bool
    // because an ASSERT contains a plain return, which a coroutine does not allow.
    auto opened = rt::block_on([](std::shared_ptr<Agent> agent, std::string ws) -> rt::Task<bool> {
        SessionOptions options;
        options.queue_config = queue::SessionQueueConfig{};
        options.memory_dir = ws + "/memory";
        auto session = agent->session(ws, std::move(options));
        co_return session && (*session)->lane_queue && (*session)->memory && !(*session)->init_warning;
    }(agent, workspace.root().string()));
    // First that the task ran to its end, then the bool it returned.
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*opened);
    EXPECT_TRUE(std::filesystem::is_directory(workspace.root() / "memory"));
}

// What a hook executor was told of cancels, kept apart from it so that it can be read after the
// executor is gone.
struct CancelsTold {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;  // "<run id>|<executor still there>"
    bool executor_gone = false;
};

// A hook executor that lets every event go on and writes down the cancels it is told of. Its
// destructor marks the shared record, which is how the test learns when the last owner let go of
// it.
class CancelRecorder final : public hooks::HookExecutor {
public:
    explicit CancelRecorder(std::shared_ptr<CancelsTold> told) : told_(std::move(told)) {}
    ~CancelRecorder() override {
        std::lock_guard lock(told_->mutex);
        told_->executor_gone = true;
    }
    std::string debug_string() const override { return "CancelRecorder"; }
    rt::Task<hooks::HookResult> fire(const hooks::HookEvent&) override { co_return hooks::HookResult::continue_with(); }
    rt::Task<void> record_run_cancelled(std::string run_id, std::string, std::string) override {
        // A copy in the coroutine's own frame: the mutex and the condition variable stay alive
        // through it, without reaching through the executor again.
        std::shared_ptr<CancelsTold> told = told_;
        {
            // The lock ends with the inner block, before the notification, so a woken waiter can
            // take the mutex at once.
            std::lock_guard lock(told->mutex);
            told->calls.push_back(run_id + "|" + (told->executor_gone ? "gone" : "there"));
        }
        told->changed.notify_all();
        co_return;
    }

private:
    std::shared_ptr<CancelsTold> told_;
};

// The session tells its hook executor of a cancel in a task of its own, which may run only once the
// session is gone (every runtime thread was busy meanwhile): the task keeps the executor until then.
TEST_F(SessionTest, ACancelIsToldToTheHookExecutorThatOutlivesTheSession) {
    auto agent = make_agent();
    auto told = std::make_shared<CancelsTold>();
    SessionOptions options;
    // The test keeps no pointer to the recorder. One held here would keep it alive by itself, and
    // the checks on executor_gone would say nothing about the session or its task.
    options.hook_executor = std::make_shared<CancelRecorder>(told);
    auto session = agent->session(workspace.root().string(), std::move(options));
    ASSERT_TRUE(session);
    // The callback is called directly below, in place of cancelling a real run, so it must have
    // been set when the session was opened.
    ASSERT_TRUE((*session)->run_slots->on_cancelled);

    // Every worker waits here until released, so nothing the runtime is handed meanwhile runs.
    std::mutex hold_mutex;
    // One condition variable serves both directions: workers report that they have arrived, and
    // the test tells them to go on. Waiters with different conditions share it, hence notify_all
    // and a predicate on each wait.
    std::condition_variable hold_changed;
    std::size_t held = 0;
    bool released = false;
    const std::size_t workers = rt::runtime().worker_count();
    // One block for each worker thread. A block does not return until released, so no thread can
    // take two: with 4 workers, 4 blocks hold all 4 threads and held reaches 4.
    for (std::size_t i = 0; i < workers; ++i) {
        boost::asio::post(rt::runtime().executor(), [&] {
            std::unique_lock lock(hold_mutex);
            ++held;
            hold_changed.notify_all();
            hold_changed.wait(lock, [&] { return released; });
        });
    }
    {
        std::unique_lock lock(hold_mutex);
        // Cancelling before every worker is held would leave a free thread that could run the
        // telling task while the session still exists, and the case under test would not arise.
        ASSERT_TRUE(hold_changed.wait_for(lock, std::chrono::seconds(10), [&] { return held == workers; }));
    }
    (*session)->run_slots->on_cancelled("run-1", (*session)->session_id, "cancelled by host");
    // Releases the session while its task is still queued. The order of cancel, reset and release
    // of the workers is what this test is about.
    session->reset();
    {
        // With every worker blocked, the task cannot have run, so nothing is recorded yet. The
        // session has been let go, yet the executor must still be there.
        std::lock_guard lock(told->mutex);
        EXPECT_TRUE(told->calls.empty());
        EXPECT_FALSE(told->executor_gone);  // the task that tells it holds it
    }
    {
        // The flag is set under the mutex the workers wait with. Otherwise a worker could test it,
        // find it false and miss the notification just before going to sleep.
        std::lock_guard lock(hold_mutex);
        released = true;
    }
    hold_changed.notify_all();

    // The queued task now runs and records "run-1|there": it reached the executor after the
    // session was reset but before the executor was destroyed.
    std::unique_lock lock(told->mutex);
    ASSERT_TRUE(told->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !told->calls.empty(); }));
    EXPECT_EQ(told->calls, std::vector<std::string>{"run-1|there"});
    EXPECT_TRUE(told->changed.wait_for(lock, std::chrono::seconds(10), [&] { return told->executor_gone; }));
}

TEST_F(SessionTest, HookExecutorFromOptionsReplacesTheEngineInRuns) {
    auto agent = make_agent();
    auto outside = std::make_shared<hooks::HookEngine>();
    SessionOptions options;
    options.hook_executor = outside;
    auto session = agent->session(workspace.root().string(), std::move(options));
    ASSERT_TRUE(session);
    // Building the loop is enough to see which executor a run would use, so no answer is queued
    // and nothing is sent to the provider.
    EXPECT_EQ((*session)->build_agent_loop()->config.hook_executor, outside);
    auto plain = agent->session(workspace.root().string());
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)->build_agent_loop()->config.hook_executor, (*plain)->hook_engine);
}

// A tool registered after a run was built reaches the next run; the earlier run keeps its own list.
TEST_F(SessionTest, EachRunGetsTheToolsRegisteredSoFar) {
    auto agent = make_agent();
    auto session = agent->session(workspace.root().string());
    ASSERT_TRUE(session);
    auto names = [](const llm::ToolList& list) {
        std::vector<std::string> out;
        for (const auto& tool : list) out.push_back(tool.name);
        return out;
    };
    // Built before the late tool is registered and kept, so that its list can be looked at again
    // afterwards.
    auto first = (*session)->build_agent_loop();
    EXPECT_FALSE(contains(names(first->config.tools), "late_tool"));
    (*session)->tool_executor->registry()->register_tool(tools::testing::FakeTool::echo("late_tool", "x"));
    auto second = (*session)->build_agent_loop();
    EXPECT_TRUE(contains(names(second->config.tools), "late_tool"));
    EXPECT_EQ(second->config.tools.get(), (*session)->tool_definitions());
    EXPECT_FALSE(contains(names(first->config.tools), "late_tool"));
}

TEST_F(SessionTest, DelegatedRunGoesThroughTheSessionsTaskTool) {
    auto agent = make_agent();
    // Without a confirmation manager the gate refuses every tool; a disabled policy approves them.
    SessionOptions options;
    options.confirmation_policy = confirmation::ConfirmationPolicy{};
    auto session = agent->session(workspace.root().string(), std::move(options));
    ASSERT_TRUE(session);
    auto names = (*session)->tool_names();
    for (const char* name : {"task", "parallel_task", "Skill", "search_skills"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // Parent and child take their answers from the same queue in turn: the parent's first request
    // gets the tool call, the child's run gets "child found them", and the parent's second request
    // gets "parent done". Another order would hand the child's answer to the parent.
    fake_->enqueue(nlohmann::json::array(
        {testing::chat_tool_call("task", {{"agent", "explore"}, {"description", "look"}, {"prompt", "find the tests"}}),
         chat_answer("child found them"), chat_answer("parent done")}));
    auto result = run_prompt(**session, "delegate it");
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->text, "parent done");
    // Requests 0 and 2 are the parent's and request 1 is the child's, so index 2 is where the
    // child's answer must come back as the result of the tool call. The messages are searched as
    // text, wherever in them it stands.
    auto last = request_body(2);
    EXPECT_NE(last["messages"].dump().find("child found them"), std::string::npos);
}

TEST_F(SessionTest, ChildRunsInheritTheSessionsConfirmationAndSkills) {
    auto agent = make_agent();
    SessionOptions options;
    options.confirmation_policy = confirmation::ConfirmationPolicy::enabled_policy();
    options.hook_executor = std::make_shared<hooks::HookEngine>();
    options.tool_timeout_ms = 1234;
    // The options are copied here and not moved, because make_child_run_context needs them again
    // below.
    auto session = agent->session(workspace.root().string(), options);
    ASSERT_TRUE(session);
    auto child = make_child_run_context(options, (*session)->config);
    // Checked on its own first, since two null pointers would pass the comparison that follows.
    ASSERT_TRUE(child.confirmation_manager);
    EXPECT_EQ(child.confirmation_manager, (*session)->config.confirmation_manager);
    EXPECT_EQ(child.skill_registry, (*session)->skill_registry);
    // The hook executor is not handed down although the options set one, unlike the confirmation
    // manager, the skills, the tool timeout and the permission checker.
    EXPECT_FALSE(child.hook_executor);
    EXPECT_EQ(child.tool_timeout_ms, 1234u);
    EXPECT_EQ(child.permission_checker, (*session)->config.permission_checker);
}

TEST(ApplyAgentDefinition, FillsOnlyWhatIsUnset) {
    auto definition = subagent::AgentDefinition::make("reviewer", "reviews");
    // No provider is named, so "anthropic" is filled in and "claude-x" becomes
    // "anthropic/claude-x".
    definition.model = subagent::ModelConfig{"claude-x", std::nullopt};
    definition.max_steps = 4;
    definition.prompt = "Be strict.";
    definition.permissions.deny_all({"bash"});

    auto filled = apply_agent_definition(SessionOptions{}, definition);
    EXPECT_EQ(filled.model, "anthropic/claude-x");
    EXPECT_EQ(filled.max_tool_rounds, 4u);
    ASSERT_TRUE(filled.prompt_slots);
    EXPECT_EQ(filled.prompt_slots->extra, "Be strict.");
    // The definition's permissions arrive as a checker, which is asked directly here;
    // permission_policy stays unset.
    ASSERT_TRUE(filled.permission_checker);
    EXPECT_EQ(filled.permission_checker->check("bash", {{"command", "ls"}}), permissions::PermissionDecision::deny);
    EXPECT_FALSE(filled.permission_policy);

    // Every value the definition could fill is already set, so all of them must come through
    // unchanged: 9 rounds and not 4, "Mine." and not "Be strict.", and the very same checker
    // object.
    SessionOptions set;
    set.model = "openai/m";
    set.max_tool_rounds = 9;
    set.permission_checker = std::make_shared<permissions::PermissionPolicy>();
    set.prompt_slots = context::SystemPromptSlots{};
    set.prompt_slots->role = "Role";
    set.prompt_slots->extra = "Mine.";
    auto kept = apply_agent_definition(set, definition);
    EXPECT_EQ(kept.model, "openai/m");
    EXPECT_EQ(kept.max_tool_rounds, 9u);
    EXPECT_EQ(kept.permission_checker, set.permission_checker);
    EXPECT_EQ(kept.prompt_slots, set.prompt_slots);

    // Prompt slots are filled one by one and not as a whole: the caller's role stays, and the
    // empty extra takes the definition's prompt.
    SessionOptions role_only;
    role_only.prompt_slots = context::SystemPromptSlots{};
    role_only.prompt_slots->role = "Role";
    auto merged = apply_agent_definition(role_only, definition);
    EXPECT_EQ(merged.prompt_slots->role, "Role");
    EXPECT_EQ(merged.prompt_slots->extra, "Be strict.");
}

// A checker is installed when the definition can decide something by itself, through an allow or
// deny rule or a default of deny. Ask rules alone do not count, so a definition with nothing but
// those leaves the options without a checker.
TEST(ApplyAgentDefinition, PolicyInstalledByRulesOrDenyDefault) {
    struct Case {
        const char* name;
        std::function<void(permissions::PermissionPolicy&)> shape;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"no rules, ask default", [](auto&) {}, false},
        {"ask rules only", [](auto& p) { p.ask.push_back(permissions::PermissionRule("bash")); }, false},
        {"allow rule", [](auto& p) { p.allow_all({"read"}); }, true},
        {"deny default without rules",
         [](auto& p) { p.default_decision = permissions::PermissionDecision::deny; }, true},
    };
    for (const auto& c : cases) {
        auto definition = subagent::AgentDefinition::make("x", "x");
        c.shape(definition.permissions);
        auto options = apply_agent_definition(SessionOptions{}, definition);
        EXPECT_EQ(options.permission_checker != nullptr, c.installed) << c.name;
        // Just the last case gets in here. It has no rule that could match "write", so the refusal
        // must come from the default decision.
        if (c.installed && definition.permissions.default_decision == permissions::PermissionDecision::deny) {
            EXPECT_EQ(options.permission_checker->check("write", {{"file_path", "a"}}),
                      permissions::PermissionDecision::deny);
        }
    }
}

TEST_F(SessionTest, SessionForDefinitionAndForWorker) {
    auto agent = make_agent();
    auto definition = subagent::AgentDefinition::make("planner", "plans");
    // Here the definition names its provider, so "other" becomes "openai/other" and the default
    // provider for definitions plays no part.
    definition.model = subagent::ModelConfig{"other", std::string("openai")};
    definition.prompt = "You only plan.";
    auto session = agent->session_for_agent(workspace.root().string(), definition);
    ASSERT_TRUE(session) << session.error().chain();
    EXPECT_EQ((*session)->model_name(), "openai/other");
    // One answer for each session: the planner's run takes the first and the worker's the second,
    // so their requests are at index 0 and 1.
    fake_->enqueue(nlohmann::json::array({chat_answer("planned"), chat_answer("worked")}));
    auto result = run_prompt(**session, "plan it");
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(request_body(0)["model"], "other");
    EXPECT_NE(system_text(request_body(0)).find("You only plan."), std::string::npos);

    subagent::WorkerAgentSpec spec;
    spec.name = "checker";
    spec.kind = subagent::WorkerAgentKind::Verifier;
    auto worker = agent->session_for_worker(workspace.root().string(), spec);
    ASSERT_TRUE(worker) << worker.error().chain();
    EXPECT_TRUE((*worker)->config.permission_checker);
    ASSERT_TRUE(run_prompt(**worker, "check it"));
    // The spec names no model, so the worker runs on the agent's default.
    EXPECT_EQ(request_body(1)["model"], "m");

    auto unknown = subagent::AgentDefinition::make("bad", "bad");
    // Without a provider the name is looked up as "anthropic/ghost". The config has no such entry,
    // and the session is refused instead of falling back to the default model.
    unknown.model = subagent::ModelConfig{"ghost", std::nullopt};
    auto refused = agent->session_for_agent(workspace.root().string(), unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "provider 'anthropic' or model 'ghost' not found in config");
}

TEST_F(SessionTest, ResumeRestoresTheSavedSession) {
    auto agent = make_agent();
    auto store = std::make_shared<store::MemorySessionStore>();

    // Neither the options nor this agent's config name a store, so there is nowhere to resume
    // from.
    SessionOptions without;
    auto no_store = agent->resume_session("s-1", std::move(without));
    ASSERT_FALSE(no_store);
    EXPECT_EQ(no_store.error().chain(), "Session error: resume_session requires a session_store in SessionOptions");

    // Must come before the save below: the store is still empty, which makes the id unknown.
    auto unknown = agent->resume_session("s-1", SessionOptions::make().with_session_store(store));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().chain(), "Session error: Session not found: s-1");

    store::SessionData data;
    data.id = "s-1";
    data.config.workspace = workspace.root().string();
    data.messages = {llm::Message::user("earlier question"), llm::Message::user("earlier answer")};
    // Differs from the agent's default "m", so the session and the request can show that the saved
    // model was restored.
    data.model_name = "openai/other";
    permissions::PermissionPolicy saved_policy;
    saved_policy.deny_all({"bash"});
    data.config.permission_policy = saved_policy;
    ASSERT_TRUE(store->save(data));
    runs::RunRecord record;
    record.snapshot = runs::RunSnapshot::make("run-1", "s-1", "earlier question");
    ASSERT_TRUE(store->save_run_records("s-1", {record}));

    SessionOptions options = SessionOptions::make().with_session_store(store);
    // The id passed to resume_session wins over the one in the options.
    options.session_id = "ignored";
    auto resumed = agent->resume_session("s-1", std::move(options));
    ASSERT_TRUE(resumed) << resumed.error().chain();
    auto& s = **resumed;
    EXPECT_EQ(s.session_id, "s-1");
    EXPECT_EQ(s.model_name(), "openai/other");
    EXPECT_EQ(s.workspace, workspace.root());
    EXPECT_EQ(s.history_messages().size(), 2u);
    EXPECT_EQ(s.run_slots->run_store->list_runs().size(), 1u);
    // A missing policy is replaced by an empty one, so that a failed restore shows up as a failed
    // comparison with the saved deny rule and not as a null dereference.
    EXPECT_EQ(s.config.permission_policy ? *s.config.permission_policy : permissions::PermissionPolicy{}, saved_policy);

    fake_->enqueue(chat_answer("continued"));
    ASSERT_TRUE(run_prompt(s, "and now?"));
    // Index 0, because none of the resume calls above sent anything to the provider.
    auto body = request_body(0);
    EXPECT_EQ(body["model"], "other");
    std::string all = body["messages"].dump();
    EXPECT_NE(all.find("earlier answer"), std::string::npos);

    // Resuming from inside a coroutine, where loading from the store must work as well. The
    // outcome comes back as text, so a failure prints the whole error chain and not just false.
    auto on_worker = rt::block_on([](std::shared_ptr<Agent> agent,
                                     std::shared_ptr<store::SessionStore> store) -> rt::Task<std::string> {
        auto r = agent->resume_session("s-1", SessionOptions::make().with_session_store(store));
        co_return r ? std::string("opened") : r.error().chain();
    }(agent, store));
    ASSERT_TRUE(on_worker);
    EXPECT_EQ(*on_worker, "opened");
}

// A store whose saved run records cannot be read.
class BrokenRunsStore final : public store::SessionStore {
public:
    store::MemorySessionStore inner;
    base::Result<void> save(const store::SessionData& s) override { return inner.save(s); }
    base::Result<std::optional<store::SessionData>> load(const std::string& id) override { return inner.load(id); }
    base::Result<void> remove(const std::string& id) override { return inner.remove(id); }
    base::Result<std::vector<std::string>> list() override { return inner.list(); }
    base::Result<bool> exists(const std::string& id) override { return inner.exists(id); }
    base::Result<void> save_artifacts(const std::string& id, const tools::ArtifactStore& a) override {
        return inner.save_artifacts(id, a);
    }
    base::Result<std::optional<tools::ArtifactStore>> load_artifacts(const std::string& id) override {
        return inner.load_artifacts(id);
    }
    base::Result<void> save_trace_events(const std::string& id, const std::vector<trace::TraceEvent>& e) override {
        return inner.save_trace_events(id, e);
    }
    base::Result<std::optional<std::vector<trace::TraceEvent>>> load_trace_events(const std::string& id) override {
        return inner.load_trace_events(id);
    }
    base::Result<void> save_run_records(const std::string& id, const std::vector<runs::RunRecord>& r) override {
        return inner.save_run_records(id, r);
    }
    base::Result<std::optional<std::vector<runs::RunRecord>>> load_run_records(const std::string&) override {
        return base::Error("disk on fire");
    }
    base::Result<void> save_verification_reports(const std::string& id,
                                                 const std::vector<verification::VerificationReport>& r) override {
        return inner.save_verification_reports(id, r);
    }
    base::Result<std::optional<std::vector<verification::VerificationReport>>> load_verification_reports(
        const std::string& id) override {
        return inner.load_verification_reports(id);
    }
    std::string_view backend_name() const override { return "broken"; }
};

TEST_F(SessionTest, FailedResumeLeavesNothingRunning) {
    auto agent = make_agent();
    auto store = std::make_shared<BrokenRunsStore>();
    store::SessionData data;
    data.id = "s-2";
    data.config.workspace = workspace.root().string();
    // The saved session asks for a lane queue, whose scheduler must not outlive the failed resume.
    // Without a queue the count below would have nothing to show.
    data.config.queue_config = queue::SessionQueueConfig{};
    ASSERT_TRUE(store->save(data));
    auto schedulers_before = lane::live_scheduler_tasks();
    auto resumed = agent->resume_session("s-2", SessionOptions::make().with_session_store(store));
    ASSERT_FALSE(resumed);
    // The chain keeps each layer's part: the kind of error, what was being loaded and for which
    // session, and last the store's own message.
    EXPECT_EQ(resumed.error().chain(), "Session error: Failed to load run records for session s-2: disk on fire");
    bool ended = false;
    // As the scheduler may need a moment to stop, the count is polled for up to about 5 seconds
    // before the test gives up.
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = lane::live_scheduler_tasks() == schedulers_before;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
}

TEST_F(SessionTest, LiveAgentRegistration) {
    auto agent = make_agent();
    auto session = agent->session(workspace.root().string());
    ASSERT_TRUE(session);
    TempTree agents;
    // A directory without definitions is no error and adds 0 agents. The same directory gives 1
    // once a file has been written, so it is read anew on each call.
    EXPECT_EQ((*session)->register_agent_dir(agents.root().string()), 0u);
    agents.write("scout.md", "---\nname: scout\ndescription: Looks around\n---\nLook around.\n");
    EXPECT_EQ((*session)->register_agent_dir(agents.root().string()), 1u);
    EXPECT_TRUE((*session)->agent_registry->get("scout"));

    subagent::WorkerAgentSpec spec;
    spec.name = "rev";
    spec.kind = subagent::WorkerAgentKind::Reviewer;
    // Registers the worker in the live session and returns the definition made from the spec,
    // which is then found under the spec's name.
    auto definition = (*session)->register_worker_agent(spec);
    EXPECT_EQ(definition.name, "rev");
    EXPECT_TRUE((*session)->agent_registry->get("rev"));

    hooks::Hook hook;
    hook.id = "h1";
    (*session)->register_hook(hook);
    (*session)->register_hook(hook);
    // Both registrations used the id "h1", so the second replaces or repeats the first and the
    // count stays at 1. A single unregister then removes it, and the next one returns false.
    EXPECT_EQ((*session)->hook_count(), 1u);
    EXPECT_TRUE((*session)->unregister_hook("h1"));
    EXPECT_FALSE((*session)->unregister_hook("h1"));
}

}  // namespace
}  // namespace zelvor::core::session
