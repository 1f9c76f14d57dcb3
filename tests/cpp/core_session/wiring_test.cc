// The session as the command runtime and the host controls see it: slash commands change the
// session's own history and model, and the controls act on the session's tools, reports and
// confirmation provider.
#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "core/commands/runtime.h"
#include "core/confirmation/policy.h"
#include "core/session/agent.h"
#include "core/session/agent_session.h"
#include "core/store/session_store.h"
#include "core_session/support.h"
#include "support/temp_tree.h"

namespace zelvor::core::session {
namespace {

using testing::chat_answer;
using testing::run_prompt;
using zelvor::testing::FakeProviderProcess;
using zelvor::testing::TempTree;

// Drives real sessions against one fake provider process and checks effects from outside: the
// session's history and model name, its run and store records, and the request bodies the provider
// received. Each test gets a newly created agent and a reset provider, while the process itself
// lives for the whole suite. Slash commands go in either through the fixture's send, which uses
// the command session directly, or through the session's own send and stream. Provider answers
// must be queued before the call that consumes them, and recorded requests are read afterwards.
class WiringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        // The process is shared by the suite, so without the reset the exact request counts below
        // would include requests of earlier tests.
        fake_->reset();
        auto agent = Agent::create(testing::provider_acl(fake_->url("/v1")));
        ASSERT_TRUE(agent) << agent.error().chain();
        agent_ = std::move(agent).value();
    }

    // Flattens the nested outcome: a failure of the blocking call and a failure of the command
    // both become nullopt, and the error text is dropped. A command that answers with a complaint
    // still counts as sent.
    std::optional<agent::AgentResult> send(AgentSession& session, const std::string& line) {
        auto sent = rt::block_on(commands::send_command(*session.command_session(), line, std::nullopt));
        if (!sent || !*sent) return std::nullopt;
        return std::move(**sent);
    }

    static FakeProviderProcess* fake_;
    std::shared_ptr<Agent> agent_;
    TempTree workspace;
};

FakeProviderProcess* WiringTest::fake_ = nullptr;

class Echo final : public commands::SlashCommand {
public:
    std::string name() const override { return "echo"; }
    std::string description() const override { return "Echo"; }
    // The reply joins the arguments with the model in the context, so "/echo hi" gives "hi @
    // openai/m" only if the command text was split and the session's model was passed on.
    commands::CommandOutput execute(std::string_view args, const commands::CommandContext& ctx) override {
        return commands::CommandOutput::message(std::string(args) + " @ " + ctx.model);
    }
};

TEST_F(WiringTest, SlashCommandsActOnTheSession) {
    auto opened = agent_->session(workspace.root().string());
    ASSERT_TRUE(opened);
    auto& session = **opened;
    // Seeds the history so that the later /clear has something to remove.
    session.history->replace({llm::Message::user("one"), llm::Message::user("two")});

    ASSERT_TRUE(session.register_command(std::make_shared<Echo>()));
    auto echoed = send(session, "/echo hi");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->text, "hi @ openai/m");

    auto switched = send(session, "/model openai/other");
    ASSERT_TRUE(switched);
    EXPECT_EQ(session.model_name(), "openai/other");
    fake_->enqueue(chat_answer("from other"));
    ASSERT_TRUE(run_prompt(session, "which model?"));
    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The session names the model "openai/other", but the request body carries "other": the
    // provider prefix selects the provider and is not sent on.
    EXPECT_EQ(nlohmann::json::parse(requests[0]["body"].get<std::string>())["model"], "other");

    // An unknown model still yields a command reply, so success of the send proves nothing here;
    // the unchanged model name is the real check.
    auto unknown_model = send(session, "/model nope/x");
    ASSERT_TRUE(unknown_model);
    EXPECT_EQ(session.model_name(), "openai/other");

    ASSERT_TRUE(send(session, "/clear"));
    EXPECT_TRUE(session.history_messages().empty());

    {
        auto guard = session.command_registry();
        ASSERT_TRUE(guard);
        EXPECT_FALSE((*guard)->list_full().empty());
    }
}

TEST_F(WiringTest, ConversationThroughTheSession) {
    SessionOptions direct;  // no pre-analysis call: one scripted answer is the whole run
    direct.planning_mode = context::PlanningMode::disabled;
    auto opened = agent_->session(workspace.root().string(), std::move(direct));
    ASSERT_TRUE(opened);
    auto session = *opened;
    fake_->enqueue(chat_answer("hi there"));
    auto sent = rt::block_on(session->send("hello"));
    // Two layers can fail: `sent` is the blocking call, `*sent` the conversation's own result. The
    // message picks the error from whichever layer failed.
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error().chain() : sent.error().chain());
    EXPECT_EQ((*sent)->text, "hi there");
    // One prompt and one answer make two messages.
    EXPECT_EQ(session->history_messages().size(), 2u);
    ASSERT_EQ(session->runs().size(), 1u);
    EXPECT_EQ(session->runs()[0].status, runs::RunStatus::completed);

    auto cleared = rt::block_on(session->send("/clear"));
    ASSERT_TRUE(cleared && *cleared);
    EXPECT_TRUE(session->history_messages().empty());
    // /clear empties the history but keeps the earlier run record. The count staying at one also
    // shows that a slash command starts no recorded run, and the next check that it asks the
    // provider nothing.
    EXPECT_EQ(session->runs().size(), 1u);
    EXPECT_EQ(fake_->requests().size(), 1u);

    auto streamed = rt::block_on(session->stream("/help"));
    ASSERT_TRUE(streamed && *streamed);
    std::vector<agent::AgentEvent> events;
    // The receiver is a parameter, not a capture, so the coroutine frame owns it while it is being
    // read. The loop ends when recv yields nothing more, and the task returns the number of events
    // seen.
    auto drained = rt::block_on([](rt::Receiver<agent::AgentEvent> rx) -> rt::Task<std::size_t> {
        std::size_t n = 0;
        while (auto event = co_await rx.recv()) ++n;
        co_return n;
    }(std::move((*streamed)->events)));
    ASSERT_TRUE(drained);
    EXPECT_EQ(*drained, 2u);
    // The stream is drained and no run is in progress, so cancel finds nothing to stop and returns
    // false.
    EXPECT_FALSE(session->cancel());
}

// A save after /model records the model later runs use, whether the caller saves or a run auto-saves,
// and a session resumed from that record runs on it.
TEST_F(WiringTest, ASaveAfterAModelSwitchRecordsTheNewModel) {
    struct Case {
        const char* name;
        bool auto_save;
    };
    for (const Case& c : {Case{"explicit save", false}, Case{"auto-save after a run", true}}) {
        // SetUp runs once per test, not once per case, so each case clears the provider itself.
        fake_->reset();
        // The test keeps its own reference to the store, which lets it read the record directly
        // and hand the same store to the resumed session.
        auto store = std::make_shared<store::MemorySessionStore>();
        SessionOptions options = SessionOptions::make().with_session_store(store);
        options.planning_mode = context::PlanningMode::disabled;  // one scripted answer is the whole run
        options.auto_save = c.auto_save;
        auto opened = agent_->session(workspace.root().string(), std::move(options));
        ASSERT_TRUE(opened) << c.name;
        auto session = *opened;

        auto switched = rt::block_on(session->send("/model openai/other"));
        ASSERT_TRUE(switched && *switched) << c.name;
        ASSERT_EQ(session->model_name(), "openai/other") << c.name;
        // With auto-save the test never calls save: the record read below exists only if the run
        // wrote it.
        if (c.auto_save) {
            fake_->enqueue(chat_answer("on the other model"));
            auto sent = rt::block_on(session->send("hello"));
            ASSERT_TRUE(sent && *sent) << c.name;
        } else {
            auto saved = rt::block_on(session->save());
            ASSERT_TRUE(saved && *saved) << c.name;
        }

        auto record = store->load(session->session_id);
        ASSERT_TRUE(record && *record) << c.name;
        // The record holds the model in two forms, the full name "openai/other" and a
        // configuration split into provider "openai" and model "other". Both must follow the
        // switch.
        EXPECT_EQ((*record)->model_name, std::optional<std::string>("openai/other")) << c.name;
        ASSERT_TRUE((*record)->llm_config) << c.name;
        EXPECT_EQ((*record)->llm_config->provider, "openai") << c.name;
        EXPECT_EQ((*record)->llm_config->model, "other") << c.name;

        // The options name a store and no model, and the agent's default is openai/m, so
        // "openai/other" can only come from the saved record.
        auto resumed = agent_->resume_session(session->session_id, SessionOptions::make().with_session_store(store));
        ASSERT_TRUE(resumed) << c.name << ": " << resumed.error().chain();
        EXPECT_EQ((*resumed)->model_name(), "openai/other") << c.name;
        fake_->enqueue(chat_answer("resumed"));
        ASSERT_TRUE(run_prompt(**resumed, "and now?")) << c.name;
        auto requests = fake_->requests();
        ASSERT_FALSE(requests.empty()) << c.name;
        // The last request is the resumed run's. The auto-save case has already made one request
        // before it, the explicit save none, so an index from the front would not fit both.
        EXPECT_EQ(nlohmann::json::parse(requests.back()["body"].get<std::string>())["model"], "other") << c.name;
    }
}

// Child runs (task, parallel_task, Skill) started after /model use the new model, like the session's
// own runs.
TEST_F(WiringTest, ChildRunsAfterAModelSwitchUseTheNewModel) {
    struct Case {
        const char* tool;
        nlohmann::json args;
    };
    // Shared by two cases: passed as it is to task, and as the single element of the tasks list
    // for parallel_task.
    const nlohmann::json task = {{"agent", "explore"}, {"description", "look"}, {"prompt", "find the tests"}};
    for (const Case& c : {Case{"task", task}, Case{"parallel_task", {{"tasks", {task}}}},
                          Case{"Skill", {{"skill_name", "code-search"}, {"prompt", "find the tests"}}}}) {
        fake_->reset();
        SessionOptions options = SessionOptions::make().with_builtin_skills();
        options.confirmation_policy = confirmation::ConfirmationPolicy{};  // tools run without asking
        options.planning_mode = context::PlanningMode::disabled;
        auto opened = agent_->session(workspace.root().string(), std::move(options));
        ASSERT_TRUE(opened) << c.tool;
        auto& session = **opened;
        ASSERT_TRUE(send(session, "/model openai/other")) << c.tool;

        // The order of the answers follows the calls: the parent's first turn asks for the tool,
        // the child run takes the second answer, and the parent closes with the third.
        fake_->enqueue(nlohmann::json::array(
            {testing::chat_tool_call(c.tool, c.args), chat_answer("child found them"), chat_answer("parent done")}));
        auto result = run_prompt(session, "delegate it");
        ASSERT_TRUE(result) << c.tool << ": " << result.error().chain();
        auto requests = fake_->requests();
        // Three requests mean the child really ran: parent, child, parent. Checking the model on
        // each catches a child that fell back to the default model "m".
        ASSERT_EQ(requests.size(), 3u) << c.tool;
        for (const auto& request : requests) {
            EXPECT_EQ(nlohmann::json::parse(request["body"].get<std::string>())["model"], "other") << c.tool;
        }
    }
}

TEST_F(WiringTest, ControlsActOnTheSession) {
    workspace.write("notes.txt", "remember this\n");
    SessionOptions options;
    options.confirmation_policy = confirmation::ConfirmationPolicy::enabled_policy();
    auto opened = agent_->session(workspace.root().string(), std::move(options));
    ASSERT_TRUE(opened);
    auto& session = **opened;

    auto read = rt::block_on(session.direct_tools().read_file("notes.txt"));
    ASSERT_TRUE(read && *read);
    EXPECT_NE((*read)->find("remember this"), std::string::npos);

    verification::VerificationCommand ok{"c1", "test", "passes", "true", true, std::nullopt};
    auto report = rt::block_on(session.verify_commands("subject", {ok}));
    ASSERT_TRUE(report);
    // Only the filing of the report under its subject is checked, not whether the command passed.
    ASSERT_EQ(session.verification_report_list().size(), 1u);
    EXPECT_EQ(session.verification_report_list()[0].subject, "subject");

    auto pending = rt::block_on(session.hitl_control().pending_confirmations());
    ASSERT_TRUE(pending);
    // Confirmation is enabled, yet the direct file read and the verification above leave no
    // request waiting.
    EXPECT_TRUE(pending->empty());
    auto stats = rt::block_on(session.queue_control().stats());
    ASSERT_TRUE(stats);
}

}  // namespace
}  // namespace zelvor::core::session
