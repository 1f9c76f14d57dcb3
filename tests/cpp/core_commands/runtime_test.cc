// Slash commands answered by a session: the context a command sees, the answers of send and stream,
// the registry lock, and carrying out /clear, /compact and /model.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "core/commands/runtime.h"
#include "core/context/compaction.h"
#include "core/error/code_error.h"
#include "core/security/provider.h"
#include "core/tools/executor.h"
#include "support/temp_tree.h"

namespace zelvor::core::commands {
namespace {

using llm::Message;

// Runs the command functions of a session against an in-memory TestSession, checking both the
// answer and what is left in the history, model and client. A line enters through send_command or
// stream_command, is dispatched on the session's registry with a context drawn from the session,
// and any action in the answer is then carried out on that session. SummaryClient plays the model
// that writes compaction summaries and lets a test step in while it does so. The tests block on
// each coroutine through one helper, and captured log events show failures that the answer text
// does not mention.
template <typename T>
T run(rt::Task<T> task) {
    auto out = rt::block_on(std::move(task));
    // Only a failure of the task itself throws. When T is a Result, an error inside it is returned
    // to the test, which can then inspect it.
    if (!out) throw std::runtime_error(out.error().chain());
    // A void task has no value to move out, and the constexpr condition keeps this return from
    // being compiled for it.
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Answers `complete` with a fixed summary, or fails when it has none; counts the calls.
class SummaryClient final : public llm::LlmClient {
public:
    explicit SummaryClient(std::optional<std::string> summary) : summary_(std::move(summary)) {}
    std::atomic<int> calls{0};
    std::function<void()> during;  // runs while the summary is being written

    rt::Task<base::Result<llm::LlmResponse>> complete(const std::vector<Message>&, std::optional<std::string>,
                                                      const llm::ToolList&) override {
        ++calls;
        // Called before the answer is produced, so whatever the hook does to the session happens
        // between the request for a summary and its arrival.
        if (during) during();
        if (!summary_) co_return base::Error("provider down");
        llm::LlmResponse r;
        r.message.role = "assistant";
        r.message.content = {llm::ContentBlock::Text{*summary_}};
        co_return r;
    }
    rt::Task<base::Result<llm::StreamReceiver>> complete_streaming(const std::vector<Message>&,
                                                                   std::optional<std::string>,
                                                                   const llm::ToolList&,
                                                                   rt::CancellationToken) override {
        // These tests do not stream from a model, so a call that gets here receives an error and
        // not an invented stream.
        co_return base::Error("not scripted");
    }

private:
    std::optional<std::string> summary_;
};

// A tool that only has a name.
class NamedTool final : public tools::Tool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "test tool"; }
    nlohmann::json parameters() const override { return {{"type", "object"}}; }
    rt::Task<base::Result<tools::ToolOutput>> execute(const nlohmann::json&, const tools::ToolContext&) const override {
        co_return tools::ToolOutput::success("ok");
    }

private:
    std::string name_;
};

// Shows whether a registration got through: it must succeed while an action is being carried out
// and be refused once the registry is poisoned.
class NamedCommand final : public SlashCommand {
public:
    std::string name() const override { return "named"; }
    std::string description() const override { return "a command added later"; }
    CommandOutput execute(std::string_view, const CommandContext&) override {
        return CommandOutput::message("named ran");
    }
};

// The exception leaves execute in the middle of a dispatch, which is what poisons the registry
// lock.
class ThrowingCommand final : public SlashCommand {
public:
    std::string name() const override { return "boom"; }
    std::string description() const override { return "fails badly"; }
    CommandOutput execute(std::string_view, const CommandContext&) override { throw std::runtime_error("boom"); }
};

// The session as the command runtime sees it. Known models resolve to clients of their own.
class TestSession final : public CommandSession {
public:
    explicit TestSession(std::shared_ptr<tools::ToolExecutor> executor = nullptr) : executor_(std::move(executor)) {}

    // Sixteen characters, so the texts of /cost and /history show it shortened to abcdef01.
    std::string session_id() const override { return "abcdef0123456789"; }
    std::string workspace() const override { return "/ws"; }
    std::string model_name() const override {
        std::lock_guard lock(mutex_);
        return model_;
    }
    SessionCommands& commands() override { return commands_; }
    std::shared_ptr<tools::ToolExecutor> tool_executor() const override { return executor_; }
    rt::RwLock& history_lock() override { return history_lock_; }
    // Hands out the vector itself without locking. Code that may run beside a command has to hold
    // history_lock; the tests touch it directly only before or after a command.
    std::vector<Message>& history() override { return history_; }
    std::shared_ptr<llm::LlmClient> llm_client() const override {
        std::lock_guard lock(mutex_);
        return client_;
    }
    std::shared_ptr<security::SecurityProvider> security_provider() const override { return security_; }
    // Each successful call creates a new client, so a switch can be recognised by a changed
    // pointer even if the reference is the current one. These clients have no summary, so a later
    // /compact through one of them would fail.
    base::Result<std::shared_ptr<llm::LlmClient>> resolve_model(const std::string& reference) const override {
        if (on_resolve) on_resolve();
        if (reference == "anthropic/claude" || reference == "openai/gpt-4o") {
            return std::shared_ptr<llm::LlmClient>(std::make_shared<SummaryClient>(std::nullopt));
        }
        return base::Error("provider 'nope' or model 'x' not found in config");
    }
    // Replaces name and client under the same mutex that their getters take, so neither can be
    // read while it is being assigned.
    void switch_model(std::string reference, std::shared_ptr<llm::LlmClient> client) override {
        std::lock_guard lock(mutex_);
        model_ = std::move(reference);
        client_ = std::move(client);
    }

    // Takes no lock, so it belongs to the setup of a test, before a command is running.
    void set_client(std::shared_ptr<llm::LlmClient> client) { client_ = std::move(client); }
    void set_security(std::shared_ptr<security::SecurityProvider> provider) { security_ = std::move(provider); }
    std::function<void()> on_resolve;

private:
    // Mutable because the const getters lock it too.
    mutable std::mutex mutex_;
    std::string model_ = "openai/gpt-4o";
    // Present from the start but without a summary: a test that wants /compact to succeed must
    // first set another client.
    std::shared_ptr<llm::LlmClient> client_ = std::make_shared<SummaryClient>(std::nullopt);
    SessionCommands commands_;
    std::shared_ptr<tools::ToolExecutor> executor_;
    // Null unless a test sets it, and summaries then enter the history unredacted.
    std::shared_ptr<security::SecurityProvider> security_;
    rt::RwLock history_lock_;
    std::vector<Message> history_;
};

// The messages depend only on their index: m0 from the user, m1 from the assistant, and so on. A
// test can therefore call this again to get the expected history, and conversation(41) is
// conversation(40) plus one message.
std::vector<Message> conversation(std::size_t n) {
    std::vector<Message> out;
    for (std::size_t i = 0; i < n; ++i) {
        Message m = Message::user("m" + std::to_string(i));
        if (i % 2) m.role = "assistant";
        out.push_back(std::move(m));
    }
    return out;
}

// The result has two layers, and each gets its own exception: an error from the command runtime,
// and an empty optional for a line that was not a command.
std::string send_text(TestSession& session, std::string line) {
    auto result = run(send_command(session, std::move(line), std::nullopt));
    if (!result) throw std::runtime_error(result.error().chain());
    if (!*result) throw std::runtime_error("not answered as a command");
    return (*result)->text;
}

TEST(CommandContext, CountsMcpServersFromToolNames) {
    testing::TempTree tree;
    auto executor = tools::ToolExecutor::new_with_options(tree.root().string(), std::nullopt, 100, 1 << 20);
    // The server name lies between the "mcp__" prefix and the next double underscore.
    // "mcp__gh__x__y" therefore counts for gh, giving it three tools, and "mcp__odd" has no second
    // separator and counts for no server.
    for (const char* name : {"mcp__gh__a", "mcp__gh__b", "mcp__fs__read", "mcp__odd", "mcp__gh__x__y"}) {
        executor->register_dynamic_tool(std::make_shared<NamedTool>(name));
    }
    TestSession session(executor);
    session.history() = conversation(3);
    CommandContext ctx = run(build_command_context(session));
    EXPECT_EQ(ctx.session_id, "abcdef0123456789");
    EXPECT_EQ(ctx.workspace, "/ws");
    EXPECT_EQ(ctx.model, "openai/gpt-4o");
    EXPECT_EQ(ctx.history_len, 3u);
    EXPECT_EQ(ctx.total_tokens, 0u);
    EXPECT_EQ(ctx.total_cost, 0.0);
    // Sorted by server name: fs comes first although gh was registered before it.
    EXPECT_EQ(ctx.mcp_servers, (std::vector<std::pair<std::string, std::size_t>>{{"fs", 1}, {"gh", 3}}));
    std::vector<std::string> expected;
    for (const auto& d : executor->registry()->definitions()) expected.push_back(d.name);
    EXPECT_EQ(ctx.tool_names, expected);  // the registry's order, builtin tools included
    EXPECT_NE(std::find(expected.begin(), expected.end(), "bash"), expected.end());
}

TEST(SendCommand, AnswersWithoutARunAndLeavesOtherPromptsAlone) {
    TestSession session;
    session.history() = conversation(5);
    // The call succeeds with an empty optional, since a slash word further on in the prompt does
    // not make it a command.
    EXPECT_FALSE(*run(send_command(session, "hello /help", std::nullopt)));
    EXPECT_EQ(send_text(session, "/tools"), "No tools registered.");
    EXPECT_EQ(send_text(session, "/mcp"), "No MCP servers connected.");
    EXPECT_EQ(send_text(session, "/cost"), "Session: abcdef01\nModel:   openai/gpt-4o\nTokens:  0\nCost:    $0.0000");
    EXPECT_EQ(send_text(session, "/bogus arg"), "Unknown command: /bogus\nType /help for available commands.");

    // The caller's history comes back as the messages; the figures are the session's own.
    auto result = run(send_command(session, "/history", conversation(2)));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->text, "Messages: 5\nTokens:   0\nSession:  abcdef01");
    EXPECT_EQ((*result)->messages, conversation(2));
    // No model run stands behind the answer, so the result reports no tokens, cache reads, tool
    // calls or verification reports.
    EXPECT_EQ((*result)->usage.total_tokens, 0u);
    EXPECT_FALSE((*result)->usage.cache_read_tokens);
    EXPECT_EQ((*result)->tool_calls_count, 0u);
    EXPECT_TRUE((*result)->verification_reports.empty());
    EXPECT_EQ(session.history().size(), 5u);
}

TEST(SendCommand, ClearEmptiesTheHistory) {
    TestSession session;
    session.history() = conversation(5);
    auto result = run(send_command(session, "/clear", std::nullopt));
    ASSERT_TRUE(result && *result);
    // The count comes from the context, which was read before the history was emptied; hence 5 and
    // not 0.
    EXPECT_EQ((*result)->text, "Cleared 5 messages.");
    EXPECT_TRUE(session.history().empty());
    EXPECT_TRUE((*result)->messages.empty());
    EXPECT_EQ(send_text(session, "/history"), "Messages: 0\nTokens:   0\nSession:  abcdef01");
}

TEST(SendCommand, CompactSummarisesALongHistory) {
    TestSession session;
    auto client = std::make_shared<SummaryClient>("what happened");
    session.set_client(client);
    // Forty messages leave something to summarise between the kept head and the kept tail.
    session.history() = conversation(40);
    EXPECT_EQ(send_text(session, "/compact"), "Compacting context... (40 messages, 0 tokens)");
    EXPECT_EQ(client->calls, 1);
    const std::vector<Message>& now = session.history();
    // Everything between head and tail has been replaced by a single summary message.
    ASSERT_EQ(now.size(), context::kKeptHead + 1 + context::kKeptTail);
    EXPECT_EQ(now[0], conversation(40)[0]);
    // The kept head fills indexes 0 to kKeptHead - 1, so the summary is found at kKeptHead.
    EXPECT_EQ(now[context::kKeptHead].text(), std::string(context::kSummaryPrefix) + "what happened");
    EXPECT_EQ(now.back(), conversation(40).back());
}

// The summary is the model's text: with a security provider it joins the history redacted, as an
// answer would, so the key it repeats never reaches the history or a save of it.
TEST(SendCommand, CompactRedactsTheSummaryWithTheSessionsSecurityProvider) {
    // Shaped so that the default security provider takes it for an API key.
    const std::string key = "sk-abcdefghijklmnopqrstuvwx1234";
    for (const bool secured : {false, true}) {
        SCOPED_TRACE(secured ? "with a security provider" : "without one");
        TestSession session;
        session.set_client(std::make_shared<SummaryClient>("the user's key is " + key + "."));
        if (secured) session.set_security(security::DefaultSecurityProvider::with_config({}));
        session.history() = conversation(40);
        send_text(session, "/compact");
        const std::string summary = session.history().at(context::kKeptHead).text();
        // Only the key itself is replaced; the words before it and the full stop after it survive.
        // Without a provider the text stays as the model wrote it.
        EXPECT_EQ(summary, std::string(context::kSummaryPrefix) + "the user's key is " +
                               (secured ? std::string("[REDACTED:API_KEY]") : key) + ".");
    }
}

TEST(SendCommand, CompactThatCannotSummariseKeepsTheHistory) {
    struct Case {
        const char* label;
        std::size_t messages;
        std::optional<std::string> summary;
    };
    const Case cases[] = {
        {"short history: nothing to summarise", 6, "unused"},
        {"model failure", 40, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestSession session;
        session.set_client(std::make_shared<SummaryClient>(c.summary));
        session.history() = conversation(c.messages);
        // Has to exist before the command runs in order to catch its log events, and is made anew
        // for each case so that no warning carries over.
        base::log::CaptureSink logs;
        // The text is the same whether or not the compaction succeeds, so the unchanged history
        // and the log are what tell the cases apart.
        EXPECT_EQ(send_text(session, "/compact"),
                  "Compacting context... (" + std::to_string(c.messages) + " messages, 0 tokens)");
        EXPECT_EQ(session.history(), conversation(c.messages));
        bool warned = false;
        for (const auto& e : logs.events()) warned |= e.message.starts_with("Manual compaction failed");
        // Only the failing row lacks a summary. A history too short to compact is no failure and
        // must not cause a warning.
        EXPECT_EQ(warned, !c.summary.has_value());
    }
}

TEST(SendCommand, CompactKeepsAHistoryThatChangedMeanwhile) {
    TestSession session;
    auto client = std::make_shared<SummaryClient>("what happened");
    session.set_client(client);
    session.history() = conversation(40);
    // One message longer than the history being compacted, so writing the compacted version over
    // it would lose m40.
    std::vector<Message> newer = conversation(41);
    client->during = [&] {
        // A run finishing now replaces the history; no lock may be held while the model writes.
        std::optional<rt::RwLockWriteGuard> guard = session.history_lock().try_write();
        // try_write does not wait: if the command still held the lock, this would fail at once
        // where a blocking lock would hang the test.
        ASSERT_TRUE(guard);
        session.history() = newer;
    };
    base::log::CaptureSink logs;
    send_text(session, "/compact");
    // The summary was asked for and written, then dropped because the history was no longer the
    // one it had been made from.
    EXPECT_EQ(client->calls, 1);
    EXPECT_EQ(session.history(), newer);
    bool warned = false;
    for (const auto& e : logs.events()) warned |= e.message.starts_with("Manual compaction failed");
    EXPECT_TRUE(warned);
}

TEST(SendCommand, ModelSwitchesLaterRunsOrWarnsAndKeepsTheCurrentOne) {
    TestSession session;
    auto before = session.llm_client();

    base::log::CaptureSink logs;
    // "nope/x" has the provider/model form, so the command accepts it and announces the switch.
    // Resolving it fails only afterwards, when the action is carried out, which is why the text
    // and the outcome differ.
    EXPECT_EQ(send_text(session, "/model nope/x"), "Switching model to: nope/x");
    EXPECT_EQ(session.model_name(), "openai/gpt-4o");
    EXPECT_EQ(session.llm_client(), before);
    bool warned = false;
    for (const auto& e : logs.events()) {
        if (e.level == base::log::Level::warn && e.message == "Cannot switch model - keeping the current one") {
            warned = true;
            // Stops here if the field is absent, since the next line dereferences the pointer.
            ASSERT_NE(e.field("model"), nullptr);
            EXPECT_EQ(std::get<std::string>(*e.field("model")), "nope/x");
        }
    }
    EXPECT_TRUE(warned);

    EXPECT_EQ(send_text(session, "/model anthropic/claude"), "Switching model to: anthropic/claude");
    EXPECT_EQ(session.model_name(), "anthropic/claude");
    // The client has to change together with the name, or later runs would still go to the old
    // model.
    EXPECT_NE(session.llm_client(), before);
    EXPECT_EQ(send_text(session, "/model"), "Current model: anthropic/claude");
}

TEST(SendCommand, ActionsRunOutsideTheRegistryLock) {
    TestSession session;
    // Resolving the model uses the registry; were the lock still held this would deadlock.
    session.on_resolve = [&] { ASSERT_TRUE(session.commands().register_command(std::make_shared<NamedCommand>())); };
    // Names the model already in use, which is still resolved, so the hook runs and registers its
    // command.
    EXPECT_EQ(send_text(session, "/model openai/gpt-4o"), "Switching model to: openai/gpt-4o");
    // The command added during the action can be called on the next line sent.
    EXPECT_EQ(send_text(session, "/named"), "named ran");
}

TEST(SendCommand, ACommandThatThrowsPoisonsTheRegistry) {
    TestSession session;
    ASSERT_TRUE(session.commands().register_command(std::make_shared<ThrowingCommand>()));
    // Shows that the registry works up to the throw, so the failures below come from /boom.
    EXPECT_EQ(send_text(session, "/help"), "Use /help to see available commands.");
    // Order matters: /boom poisons the registry, and /help, which has just worked, then fails with
    // the same error. In both cases the caller gets an error result and the exception does not
    // escape.
    for (const char* line : {"/boom", "/help"}) {
        SCOPED_TRACE(line);
        auto result = run(send_command(session, line, std::nullopt));
        ASSERT_FALSE(result);
        EXPECT_EQ(CodeError::from_error(result.error()).to_string(), "command_registry lock poisoned");
    }
    // Poisoning lasts and covers every way in: adding a command and getting at the registry are
    // refused as well.
    EXPECT_FALSE(session.commands().register_command(std::make_shared<NamedCommand>()));
    EXPECT_FALSE(session.commands().registry());
    // Not a command line: nothing to do with the registry.
    EXPECT_FALSE(*run(send_command(session, "plain prompt", std::nullopt)));
}

// Reads until recv returns nothing, which happens once the channel is closed and empty. It
// therefore returns only after the sending side is gone, and would block while a sender stays
// alive.
std::vector<agent::AgentEvent> drain(rt::Receiver<agent::AgentEvent>& events) {
    std::vector<agent::AgentEvent> out;
    while (std::optional<agent::AgentEvent> e = run(events.recv())) out.push_back(std::move(*e));
    return out;
}

TEST(StreamCommand, DeliversTextThenEndThenCloses) {
    TestSession session;
    EXPECT_FALSE(*run(stream_command(session, "no command")));
    auto stream = run(stream_command(session, "/help"));
    ASSERT_TRUE(stream && *stream);
    std::vector<agent::AgentEvent> events = drain((*stream)->events);
    // Exactly two events, and drain returning at all shows that the channel was closed after them.
    ASSERT_EQ(events.size(), 2u);
    const auto* delta = std::get_if<agent::TextDeltaEvent>(&events[0]);
    ASSERT_NE(delta, nullptr);
    EXPECT_EQ(delta->text, "Use /help to see available commands.");
    const auto* end = std::get_if<agent::EndEvent>(&events[1]);
    ASSERT_NE(end, nullptr);
    // The end event repeats the whole text, so a reader that ignores the deltas still gets the
    // answer.
    EXPECT_EQ(end->text, "Use /help to see available commands.");
    EXPECT_EQ(end->usage.total_tokens, 0u);
    EXPECT_EQ(end->verification_summary, empty_verification_summary());
    EXPECT_FALSE(end->meta);
    EXPECT_TRUE(run((*stream)->task.join()));
}

TEST(StreamCommand, CarriesOutTheActionAndSurvivesADroppedReceiver) {
    TestSession session;
    session.history() = conversation(4);
    {
        auto stream = run(stream_command(session, "/clear"));
        ASSERT_TRUE(stream && *stream);
        // The action is complete when stream_command returns, before a single event has been read,
        // so it does not depend on anyone listening.
        EXPECT_TRUE(session.history().empty());
        // Moved out first so that the task can still be joined after the receiver has been
        // destroyed.
        rt::JoinHandle<void> task = std::move((*stream)->task);
        { auto dropped = std::move((*stream)->events); }
        EXPECT_TRUE(run(task.join()));  // the task ends by itself
    }
    EXPECT_EQ(send_text(session, "/history"), "Messages: 0\nTokens:   0\nSession:  abcdef01");
}

TEST(StreamCommand, DispatchStreamingWaitsForRoomInTheChannel) {
    // Room for one event while two are sent: the second send has to wait until drain has taken the
    // first, and neither may be lost.
    auto [sender, receiver] = rt::channel<agent::AgentEvent>(1);
    // The sender moves into the task and goes away with it, which closes the channel and lets
    // drain finish.
    rt::JoinHandle<void> task = rt::spawn(dispatch_streaming("hi", std::move(sender)));
    std::vector<agent::AgentEvent> events = drain(receiver);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<agent::TextDeltaEvent>(events[0]).text, "hi");
    EXPECT_EQ(std::get<agent::EndEvent>(events[1]).text, "hi");
    EXPECT_TRUE(run(task.join()));
}

}  // namespace
}  // namespace zelvor::core::commands
