// Approved calls: the tool time limit (a command killed with its call), live output, the lane path
// with a scripted queue and with the session queue, queue answers, the lane command, normalisation.
#include <thread>

#include "core/queue/session_lane_queue.h"
#include "core/security/provider.h"
#include "core/skills/registry.h"
#include "core_agent_pipeline/fixture.h"

namespace zelvor::core::agent {
namespace {

using namespace zelvor::core::agent::testing;
using llm::ToolCall;
using namespace std::chrono_literals;

// ---- time limit and live output -------------------------------------------------------------------

class ImageTool final : public tools::Tool {
public:
    std::string name() const override { return "snapshot"; }
    std::string description() const override { return "Two images"; }
    nlohmann::json parameters() const override { return {{"type", "object"}}; }
    rt::Task<base::Result<tools::ToolOutput>> execute(const nlohmann::json&, const tools::ToolContext&) const override {
        tools::ToolOutput out = tools::ToolOutput::success("two shots");
        out.images.push_back(llm::Attachment{"\x01\x02\x03", "image/png"});
        out.images.push_back(llm::Attachment{"\x04\x05", "image/jpeg"});
        co_return out;
    }
};

TEST_F(PipelineTest, BashOutlivingItsLimitFailsTransientlyAndItsCommandIsKilled) {
    loop.config.tool_timeout_ms = 300;
    auto started = std::chrono::steady_clock::now();
    turn({ToolCall{"b1", "bash", {{"command", "sleep 2 && echo late > late.txt"}}}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_EQ(last_result(),
              "Tool execution error: Tool 'bash' timed out after 300ms [transient - you may retry this tool call]");
    EXPECT_TRUE(result_is_error(state.messages.back()));
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(std::filesystem::exists(workspace.root() / "late.txt"));
}

TEST_F(PipelineTest, CallWithinItsLimitOrWithoutOneCompletes) {
    loop.config.tool_timeout_ms = 2000;
    turn({ToolCall{"t1", "probe", {{"delay_ms", 50}, {"reply", "quick"}}}});
    EXPECT_EQ(last_result(), "quick");
    loop.config.tool_timeout_ms.reset();
    turn({ToolCall{"t2", "probe", {{"delay_ms", 300}, {"reply", "slow"}}}});
    EXPECT_EQ(last_result(), "slow");
    loop.config.tool_timeout_ms = std::numeric_limits<std::uint64_t>::max();  // no overflow: no limit in practice
    turn({ToolCall{"t3", "probe", {{"reply", "huge"}}}});
    EXPECT_EQ(last_result(), "huge");
}

TEST_F(PipelineTest, ZeroLimitFailsAToolThatHasToWait) {
    loop.config.tool_timeout_ms = 0;
    turn({ToolCall{"z1", "probe", {{"delay_ms", 100}}}});
    EXPECT_EQ(last_result(),
              "Tool execution error: Tool 'probe' timed out after 0ms [transient - you may retry this tool call]");
    turn({ToolCall{"z2", "probe", {{"reply", "no wait"}}}});
    EXPECT_EQ(last_result(), "no wait");
}

TEST_F(PipelineTest, ImagesReachOnlyTheMessage) {
    loop.tool_executor->registry()->register_tool(std::make_shared<ImageTool>());
    TurnOutcome out = turn({ToolCall{"i1", "snapshot", nlohmann::json::object()}});
    const auto& block = std::get<llm::ToolResultBlock>(state.messages.back().content.at(0));
    const auto* parts = std::get_if<llm::ToolResultContentField::Parts>(&block.content);
    ASSERT_NE(parts, nullptr);
    ASSERT_EQ(parts->size(), 3u);  // the text, then the two images in order
    EXPECT_EQ(std::get<llm::TextBlock>((*parts)[0]).text, "two shots");
    EXPECT_TRUE(std::holds_alternative<llm::ImageBlock>((*parts)[2]));
    ASSERT_EQ(events_of<ToolEndEvent>(out.events).size(), 1u);
    EXPECT_EQ(events_of<ToolEndEvent>(out.events)[0]->output, "two shots");
}

TEST_F(PipelineTest, LiveOutputBecomesOneDeltaPerChunkInOrder) {
    TurnOutcome out = turn({ToolCall{"s1", "probe", {{"chunks", {"a\n", "b\n", "c\n"}}}}});
    auto deltas = events_of<ToolOutputDeltaEvent>(out.events);
    ASSERT_EQ(deltas.size(), 3u);
    std::vector<std::string> texts;
    for (const auto* d : deltas) {
        EXPECT_EQ(d->id, "s1");
        EXPECT_EQ(d->name, "probe");
        texts.push_back(d->delta);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
    // Every chunk comes before the call's end, also the ones sent just before the tool returned.
    for (int round = 0; round < 50; ++round) {
        const std::string tag = std::to_string(round);  // arguments of their own: no duplicate-call guard
        TurnOutcome again = turn({ToolCall{"r" + tag, "probe", {{"chunks", {"x" + tag, "y" + tag}}}}});
        std::vector<std::string> order = kinds(again.events);
        ASSERT_EQ(order.back(), "tool_end") << "round " << round;
        EXPECT_EQ(std::count(order.begin(), order.end(), "tool_output_delta"), 2) << "round " << round;
    }
    // Without an event channel the call runs all the same.
    turn({ToolCall{"s2", "probe", {{"chunks", {"x"}}, {"reply", "quiet"}}}}, false);
    EXPECT_EQ(last_result(), "quiet");
}

TEST_F(PipelineTest, WithASecurityProviderLiveOutputHoldsNoRawValueWhereverTheChunksSplitIt) {
    auto provider = security::DefaultSecurityProvider::with_config({});
    loop.config.security_provider = provider;
    const std::string token = "ghp_0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string output = "token=" + token + "\nssn 123-45-6789\n";
    const std::string redacted = provider->sanitize_output(output);
    ASSERT_EQ(redacted, "token=[REDACTED:GITHUB_TOKEN]\nssn [REDACTED:SSN]\n");
    for (std::size_t cut = 0; cut <= output.size(); ++cut) {
        SCOPED_TRACE("split at " + std::to_string(cut));
        const nlohmann::json chunks = {output.substr(0, cut), output.substr(cut)};
        TurnOutcome out = turn({ToolCall{"s1", "probe", {{"chunks", chunks}, {"reply", output}}}});
        std::string live;
        for (const auto* d : events_of<ToolOutputDeltaEvent>(out.events)) live += d->delta;
        EXPECT_EQ(live, redacted);
        ASSERT_EQ(events_of<ToolEndEvent>(out.events).size(), 1u);
        EXPECT_EQ(events_of<ToolEndEvent>(out.events)[0]->output, redacted);
        EXPECT_EQ(last_result(), redacted);
    }
}

// Chunks still in the channel when the call returns go out before the call's tool_end, every time.
TEST_F(PipelineTest, EveryLiveChunkPrecedesItsToolEnd) {
    nlohmann::json chunks = nlohmann::json::array();
    for (int i = 0; i < 40; ++i) chunks.push_back("chunk " + std::to_string(i) + "\n");
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        // Arguments differ per attempt: the same call repeated would be stopped as a duplicate.
        TurnOutcome out = turn({ToolCall{"o" + std::to_string(attempt), "probe", {{"chunks", chunks}, {"reply", std::to_string(attempt)}}}});
        std::size_t deltas = 0;
        bool ended = false;
        for (const AgentEvent& event : out.events) {
            if (const auto* delta = std::get_if<ToolOutputDeltaEvent>(&event)) {
                EXPECT_FALSE(ended) << "a chunk after tool_end: " << delta->delta;
                ++deltas;
            }
            if (std::holds_alternative<ToolEndEvent>(event)) ended = true;
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(deltas, chunks.size());
    }
}

// ---- lane path -----------------------------------------------------------------------------------

// A queue that refuses, or accepts and runs the command a given number of times before answering with
// its last outcome or a given failure.
class ScriptedQueue final : public ToolCommandQueue {
public:
    enum class Mode { refuse, run_then_fail, run, drop };
    Mode mode = Mode::run;
    int attempts = 1;
    std::vector<std::string> lanes;

    rt::Task<base::Result<queue::SessionOutcomeReceiver>> submit_by_tool(
        std::string tool_name, std::unique_ptr<queue::SessionCommand> command) override {
        lanes.emplace_back(queue::lane_id(queue::from_tool_name(tool_name)));
        if (mode == Mode::refuse) co_return base::Error("Queue is shutting down, not accepting new commands");
        auto [tx, rx] = rt::oneshot<queue::SessionOutcome>();
        base::Result<nlohmann::json> last = base::Error("never ran");
        for (int i = 0; i < attempts; ++i) last = co_await command->execute();
        if (mode == Mode::run_then_fail) {
            (void)tx.send(base::Error("Command execution error: lane gave up"));
        } else if (mode == Mode::run) {
            (void)tx.send(std::move(last));
        }  // drop: the sender goes unanswered
        co_return std::move(rx);
    }
};

TEST_F(PipelineTest, LanePathOutcomes) {
    struct Case {
        ScriptedQueue::Mode mode;
        int runs;
        std::string output;
        bool warned;
    };
    const std::vector<Case> cases = {
        // Refused at the door: nothing ran, so the call runs directly, once.
        {ScriptedQueue::Mode::refuse, 1, "queued", true},
        // Accepted, ran, then failed: the failure is the result and the tool does not run again.
        {ScriptedQueue::Mode::run_then_fail, 1,
         "Tool execution error: Command execution error: lane gave up [permanent - do not retry without changing the "
         "arguments]",
         true},
        // Accepted and the answer dropped: no second run either.
        {ScriptedQueue::Mode::drop, 1,
         "Tool execution error: Queue channel closed for tool 'probe' [permanent - do not retry without changing "
         "the arguments]",
         true},
        {ScriptedQueue::Mode::run, 1, "queued", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        auto queue = std::make_shared<ScriptedQueue>();
        queue->mode = c.mode;
        loop.tool_command_queue = queue;
        loop.config.tool_timeout_ms = 5000;
        int before = probe->runs;
        base::log::CaptureSink logs;
        turn({ToolCall{"q", "probe", {{"reply", "queued"}, {"mode", static_cast<int>(c.mode)}}}});
        EXPECT_EQ(probe->runs - before, c.runs);
        EXPECT_EQ(last_result(), c.output);
        bool warned = false;
        for (const auto& e : logs.events()) {
            if (e.target == "zelvor_code_core::agent::tool_execution_runtime" && e.level == base::log::Level::warn) {
                warned = true;
                if (c.mode == ScriptedQueue::Mode::refuse) {
                    EXPECT_EQ(e.message, "Queue execution failed for tool 'probe', falling back to direct: Queue is "
                                         "shutting down, not accepting new commands");
                }
            }
        }
        EXPECT_EQ(warned, c.warned);
        EXPECT_EQ(queue->lanes, std::vector<std::string>{"skill"});
    }
}

TEST_F(PipelineTest, QueuedCallIsNotCutByTheToolLimitAndKeepsItsMetadata) {
    auto queue = std::make_shared<ScriptedQueue>();
    loop.tool_command_queue = queue;
    loop.config.tool_timeout_ms = 50;
    nlohmann::json report = {{"schema", "zelvor.verification_report.v1"},
                             {"subject", "unit tests"},
                             {"status", "passed"},
                             {"checks", nlohmann::json::array()}};
    turn({ToolCall{"q", "probe", {{"delay_ms", 200}, {"reply", "slow but queued"}, {"metadata", {{"verification_report", report}}}}}});
    EXPECT_EQ(last_result(), "slow but queued");
    ASSERT_EQ(state.verification_reports.size(), 1u);
    EXPECT_EQ(state.verification_reports[0].subject, "unit tests");
}

TEST_F(PipelineTest, SessionQueueFailureAfterAcceptanceIsNotRunAgainDirectly) {
    auto created = rt::block_on(queue::SessionLaneQueue::create("s1", queue::SessionQueueConfig{}, nullptr));
    ASSERT_TRUE(created);
    ASSERT_TRUE(*created) << created->error().message();
    std::shared_ptr<queue::SessionLaneQueue> lane_queue = std::move(**created);
    lane_queue->start();
    loop.command_queue = lane_queue;
    turn({ToolCall{"f", "probe", {{"error", "disk on fire"}}}});
    // The lane ran it once and retried it three times; the pipeline did not add a fifth run.
    EXPECT_EQ(probe->runs, 4);
    EXPECT_EQ(last_result(),
              "Tool execution error: Command execution error: disk on fire [permanent - do not retry without "
              "changing the arguments]");
    turn({ToolCall{"r", "probe", {{"reply", "through the lane"}, {"exit", 2}}}});
    EXPECT_EQ(last_result(), "through the lane");
    EXPECT_TRUE(result_is_error(state.messages.back()));
}

TEST_F(PipelineTest, OutsideHandlerAnswersAQueuedCall) {
    auto created = rt::block_on(queue::SessionLaneQueue::create("s1", queue::SessionQueueConfig{}, nullptr));
    ASSERT_TRUE(created);
    ASSERT_TRUE(*created) << created->error().message();
    std::shared_ptr<queue::SessionLaneQueue> lane_queue = std::move(**created);
    lane_queue->start();
    lane_queue->set_lane_handler(queue::SessionLane::Execute, {queue::TaskHandlerMode::External, 10000});
    loop.command_queue = lane_queue;
    struct Case {
        nlohmann::json answer;
        std::string output;
        bool is_error;
    };
    const std::vector<Case> cases = {
        {{{"output", "from outside"}, {"exit_code", 3}, {"metadata", nullptr}}, "from outside", true},
        {{{"output", "fine"}}, "fine", false},
        {{{"result", "no output member"}},
         "Tool execution error: Queue result missing 'output' field for tool 'probe' [permanent - do not retry "
         "without changing the arguments]",
         true},
    };
    for (const auto& c : cases) {
        std::thread handler([&] {
            for (int i = 0; i < 1000; ++i) {
                std::vector<queue::ExternalTask> tasks = lane_queue->pending_external_tasks();
                if (!tasks.empty()) {
                    EXPECT_EQ(tasks[0].command_type, "probe");
                    EXPECT_EQ(tasks[0].payload, (nlohmann::json{{"reply", "inside"}}));
                    EXPECT_TRUE(lane_queue->complete_external_task(tasks[0].task_id, {true, c.answer, std::nullopt}));
                    return;
                }
                std::this_thread::sleep_for(5ms);
            }
            ADD_FAILURE() << "no external task";
        });
        turn({ToolCall{"x", "probe", {{"reply", "inside"}}}});
        handler.join();
        EXPECT_EQ(last_result(), c.output);
        EXPECT_EQ(result_is_error(state.messages.back()), c.is_error);
        state = ExecutionLoopState({});  // the same call again is no duplicate
    }
    EXPECT_EQ(probe->runs, 0);  // never run in process, not even after the unreadable answer
}

TEST(QueueAnswer, ReadsOutputExitCodeAndMetadata) {
    struct Case {
        std::string answer;
        std::int32_t exit_code;
    };
    const std::vector<Case> cases = {
        {R"({"output":"x","exit_code":2})", 2},           {R"({"output":"x","exit_code":-1})", -1},
        {R"({"output":"x","exit_code":4294967295})", -1}, {R"({"output":"x","exit_code":4294967297})", 1},
        {R"({"output":"x","exit_code":18446744073709551615})", 0},
        {R"({"output":"x","exit_code":2.0})", 0},         {R"({"output":"x","exit_code":"2"})", 0},
        {R"({"output":"x","exit_code":true})", 0},        {R"({"output":"x"})", 0},
    };
    for (const auto& c : cases) {
        auto read = tool_result_from_queue_answer("t", nlohmann::json::parse(c.answer));
        ASSERT_TRUE(read) << c.answer;
        EXPECT_EQ(read->exit_code, c.exit_code) << c.answer;
        EXPECT_EQ(read->output, "x");
        EXPECT_TRUE(read->images.empty());
    }
    for (const char* bad : {R"({"exit_code":0})", R"({"output":null})", R"({"output":5})", R"("text")"}) {
        auto read = tool_result_from_queue_answer("grep", nlohmann::json::parse(bad));
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().message(), "Queue result missing 'output' field for tool 'grep'");
    }
    auto with_meta = tool_result_from_queue_answer("t", {{"output", "o"}, {"metadata", {{"k", 1}}}});
    ASSERT_TRUE(with_meta && with_meta->metadata);
    EXPECT_EQ((*with_meta->metadata)["k"], 1);
    auto null_meta = tool_result_from_queue_answer("t", {{"output", "o"}, {"metadata", nullptr}});
    EXPECT_FALSE(null_meta->metadata);
}

// ---- the lane command ----------------------------------------------------------------------------

TEST_F(PipelineTest, ToolCommandAnswersAndRechecksActiveSkills) {
    ToolCommand command("probe", loop.tool_context, {{"reply", "hi"}, {"exit", 1}}, loop.tool_executor, nullptr);
    EXPECT_EQ(command.command_type(), "probe");
    nlohmann::json payload = command.payload();
    payload["reply"] = "changed";
    EXPECT_EQ(command.args["reply"], "hi");
    auto answer = rt::block_on(command.execute());
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((**answer).dump(), R"({"exit_code":1,"metadata":null,"output":"hi"})");
    (void)rt::block_on(command.execute());
    EXPECT_EQ(probe->runs, 2);  // each run runs the tool

    std::shared_ptr<skills::SkillRegistry> registry = skills::SkillRegistry::create();
    skills::Skill narrow;
    narrow.name = "narrow";
    narrow.description = "reads only";
    narrow.allowed_tools = "read(*)";
    ASSERT_FALSE(registry->register_skill(std::make_shared<const skills::Skill>(narrow)));
    ToolCommand restricted("probe", loop.tool_context, nlohmann::json::object(), loop.tool_executor, registry);
    auto refused = rt::block_on(restricted.execute());
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().message(), "Tool 'probe' is not allowed by any active skill. Active skills restrict "
                                          "tools to their allowed-tools lists.");
    EXPECT_EQ(probe->runs, 2);
    // One skill without a list lifts the restriction.
    skills::Skill open;
    open.name = "open";
    open.description = "anything";
    ASSERT_FALSE(registry->register_skill(std::make_shared<const skills::Skill>(open)));
    auto allowed = rt::block_on(restricted.execute());
    ASSERT_TRUE(allowed && *allowed);
    EXPECT_EQ(probe->runs, 3);
}

// ---- normalisation -------------------------------------------------------------------------------

TEST(Normalisation, RetryHints) {
    struct Case {
        std::string message;
        bool transient;
    };
    const std::vector<Case> cases = {
        {"Connection refused (os error 61)", true}, {"CONNECTION RESET by peer", true},
        {"Tool 'x' timed out after 5ms", true},     {"os error 110", true},
        {"rate limited", true},                     {"HTTP 503 Service Unavailable", true},
        {"No such file or directory", false},       {"", false},
        {"ÉCHEC: TIMEOUT", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_transient_tool_error(c.message), c.transient) << c.message;
        NormalizedToolResult r = NormalizedToolResult::from_execution(base::Error(c.message));
        EXPECT_EQ(r.output, "Tool execution error: " + c.message +
                                std::string(c.transient ? kTransientRetryHint : kPermanentRetryHint));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.is_error);
        EXPECT_FALSE(r.metadata);
    }
    for (std::int32_t code : {0, 2, -1}) {
        tools::ToolResult result;
        result.output = "out";
        result.exit_code = code;
        NormalizedToolResult r = NormalizedToolResult::from_execution(result);
        EXPECT_EQ(r.is_error, code != 0);
        EXPECT_EQ(r.exit_code, code);
    }
}

TEST(Normalisation, VerificationReportsAreCollectedOrLoggedAndDropped) {
    std::vector<verification::VerificationReport> reports;
    nlohmann::json good = {{"schema", "zelvor.verification_report.v1"},
                           {"subject", "s"},
                           {"status", "failed"},
                           {"checks", nlohmann::json::array()}};
    base::log::CaptureSink logs;
    collect_verification_report(reports, nlohmann::json{{"verification_report", good}});
    collect_verification_report(reports, nlohmann::json{{"verification_report", nullptr}});
    collect_verification_report(reports, nlohmann::json{{"verification_report", {{"status", "great"}}}});
    collect_verification_report(reports, nlohmann::json("text"));
    collect_verification_report(reports, nlohmann::json{{"other", 1}});
    collect_verification_report(reports, std::nullopt);
    EXPECT_EQ(reports.size(), 1u);
    int warnings = 0;
    for (const auto& e : logs.events()) {
        if (e.message == "Ignoring malformed verification_report tool metadata") ++warnings;
    }
    EXPECT_EQ(warnings, 2);
}

}  // namespace
}  // namespace zelvor::core::agent
