// The sequential call through its guards and its gate: refusal texts, gate reasons, events, and
// human confirmation with its time-out.
#include <thread>

#include "core/confirmation/manager.h"
#include "core/skills/registry.h"
#include "core_agent_pipeline/fixture.h"

namespace zelvor::core::agent {
namespace {

using namespace zelvor::core::agent::testing;
using confirmation::ConfirmationManager;
using confirmation::ConfirmationPolicy;
using confirmation::TimeoutAction;
using llm::ToolCall;
using namespace std::chrono_literals;

// Sends one turn of tool calls at a time through the fixture's turn() and compares the traces a
// call leaves: the probe's run counter, the tool-result messages in state.messages, the events
// sent out and the counters and signatures in the loop state. Loop, state and probe live as long
// as one test, so what one turn leaves behind affects the next. The table tests therefore set the
// config anew for each case, count probe runs as differences, and either replace the state or vary
// the arguments to keep the repeated-call guard out of the way.
std::shared_ptr<skills::SkillRegistry> registry_allowing(std::string allowed) {
    std::shared_ptr<skills::SkillRegistry> registry = skills::SkillRegistry::create();
    skills::Skill skill;
    skill.name = "narrow";
    skill.description = "only some tools";
    skill.allowed_tools = std::move(allowed);
    // A successful registration gives back something that tests false. EXPECT is used because the
    // ASSERT macros return without a value and so do not compile in a function that returns one.
    EXPECT_FALSE(registry->register_skill(std::make_shared<const skills::Skill>(std::move(skill))));
    return registry;
}

// GateOutcomes expects this text twice for one call, as the tool result and as the reason of the
// permission_denied event.
const std::string kMissingManager =
    "Tool 'probe' requires confirmation but no HITL confirmation manager is configured. Configure a confirmation "
    "policy to enable tool execution.";

// ---- guards --------------------------------------------------------------------------------------

TEST_F(PipelineTest, FourthIdenticalCallIsRefusedWithoutRunningAndKeyOrderDoesNotMatter) {
    // The ids c0, c1 and c2 differ while name and arguments stay the same, so a call's id has no
    // part in deciding what is identical.
    for (int i = 0; i < 3; ++i) turn({ToolCall{"c" + std::to_string(i), "probe", {{"a", 1}, {"b", 2}}}});
    ASSERT_EQ(probe->runs, 3);
    // nlohmann::json keeps object keys sorted, so this argument text with b first becomes the same
    // object as {"a":1,"b":2} and counts as the fourth identical call.
    TurnOutcome out = turn({ToolCall{"c3", "probe", nlohmann::json::parse(R"({"b":2,"a":1})")}});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(probe->runs, 3);
    const std::string text =
        "Tool 'probe' has been called 3 times with identical arguments. Aborting to prevent infinite loop. Consider "
        "modifying your approach.";
    EXPECT_EQ(last_result(), text);
    EXPECT_TRUE(result_is_error(state.messages.back()));
    ASSERT_EQ(kinds(out.events), std::vector<std::string>{"error"});  // no tool_end
    EXPECT_EQ(std::get<ErrorEvent>(out.events[0]).message, text);
    // Three calls ran and one was refused: the refused one is counted too.
    EXPECT_EQ(state.tool_calls_count, 4u);
    // The same arguments under another name are another call.
    auto other = std::make_shared<ProbeTool>("probe2");
    // The new tool has to be in the registry of the loop's own executor for the next turn to find
    // it. Its arguments equal those just refused for probe, so only the tool name keeps the two
    // apart.
    loop.tool_executor->registry()->register_tool(other);
    turn({ToolCall{"c4", "probe2", {{"a", 1}, {"b", 2}}}});
    EXPECT_EQ(other->runs, 1);
}

TEST_F(PipelineTest, ArgumentsWithInvalidUtf8KeepDistinctSignatures) {
    // Serialised with the bad bytes replaced, two calls that differ elsewhere stay apart.
    for (int i = 0; i < 4; ++i) {
        // The byte 0xff cannot occur in UTF-8, and a plain dump() of such a string throws. Only n,
        // from 0 to 3, separates the four calls; if the unreadable text made them share one
        // signature, the fourth would be refused and the counter would stop at 3.
        nlohmann::json args = {{"text", std::string("bad \xff byte")}, {"n", i}};
        turn({ToolCall{"c" + std::to_string(i), "probe", args}});
    }
    EXPECT_EQ(probe->runs, 4);
    EXPECT_NE(compact_args({{"text", std::string("\xff")}}), "");
}

TEST_F(PipelineTest, MalformedArgumentsGiveUpOnTheThirdInARowAndDropTheRest) {
    // Arguments that could not be parsed arrive as an object with this one key. Its string becomes
    // the tool result after the prefix "Error: ", and the tool itself is not started.
    nlohmann::json bad = {{"__parse_error", "Malformed tool arguments: EOF. Raw input: {"}};
    TurnOutcome first = turn({ToolCall{"m1", "probe", bad}});
    ASSERT_TRUE(first.result);
    EXPECT_EQ(last_result(), "Error: Malformed tool arguments: EOF. Raw input: {");
    // A malformed call still gets its tool_end, with exit code 1, unlike the refused repeat above,
    // which sends just an error event.
    ASSERT_EQ(kinds(first.events), std::vector<std::string>{"tool_end"});
    EXPECT_EQ(std::get<ToolEndEvent>(first.events[0]).exit_code, 1);
    turn({ToolCall{"m2", "probe", bad}});
    TurnOutcome third = turn({ToolCall{"m3", "probe", bad}});
    // The count goes 1, 2, 3 over the three turns. Two retries are allowed by default, so 1 and 2
    // let the run go on and 3 is the first value above the limit.
    ASSERT_FALSE(third.result);
    EXPECT_EQ(third.result.error().message(),
              "LLM produced malformed tool arguments 3 time(s) in a row (max_parse_retries=2); giving up");
    // The call is closed with its own tool_end first; the error that ends the run comes after it.
    EXPECT_EQ(kinds(third.events), (std::vector<std::string>{"tool_end", "error"}));
    EXPECT_EQ(probe->runs, 0);

    // With no retries allowed: the good call runs, the malformed one ends the run, the last is dropped.
    state = ExecutionLoopState({});
    // With a limit of 0 the first malformed call already exceeds it, as 1 > 0. The fresh state
    // above matters as well: the old one would start from a count of 3 and the message would name
    // another number.
    loop.config.max_parse_retries = 0;
    TurnOutcome last = turn({ToolCall{"ok", "probe", {{"reply", "ran"}}}, ToolCall{"m4", "probe", bad},
                             ToolCall{"dropped", "probe", {{"reply", "never"}}}});
    ASSERT_FALSE(last.result);
    EXPECT_EQ(last.result.error().message(),
              "LLM produced malformed tool arguments 1 time(s) in a row (max_parse_retries=0); giving up");
    EXPECT_EQ(probe->runs, 1);
    // One result for the good call and one for the malformed call. The third call leaves no
    // message and is not counted, which is why tool_calls_count below is 2.
    ASSERT_EQ(state.messages.size(), 2u);
    EXPECT_EQ(result_text(state.messages[0]), "ran");
    EXPECT_EQ(result_text(state.messages[1]), "Error: Malformed tool arguments: EOF. Raw input: {");
    EXPECT_EQ(state.tool_calls_count, 2u);
}

TEST_F(PipelineTest, AWellFormedCallResetsTheMalformedCount) {
    nlohmann::json bad = {{"__parse_error", "x"}};
    // The count goes to 1 at a, back to 0 at b and to 1 again at c. Without the reset it would end
    // at 2.
    TurnOutcome out = turn({ToolCall{"a", "probe", bad}, ToolCall{"b", "probe", {{"n", 1}}}, ToolCall{"c", "probe", bad}});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(state.consecutive_parse_errors, 1u);
}

TEST_F(PipelineTest, ParseErrorMarkerCountsOnlyAsATopLevelString) {
    // The first object has the marker key with a number, the second has it one level down. Both
    // are ordinary arguments, so the probe runs twice and the malformed count stays at 0.
    for (const nlohmann::json& args : {nlohmann::json{{"__parse_error", 5}},
                                       nlohmann::json{{"inner", {{"__parse_error", "x"}}}}}) {
        turn({ToolCall{"c", "probe", args}});
    }
    EXPECT_EQ(probe->runs, 2);
    EXPECT_EQ(state.consecutive_parse_errors, 0u);
}

// ---- gate ----------------------------------------------------------------------------------------

struct GateCase {
    std::string name;
    // Called after the config has been set to an allow-all policy with fresh scripted hooks, so
    // each case states only how it departs from that.
    std::function<void(AgentLoop&, ScriptedHooks&)> setup;
    bool runs;
    // Compared only when runs is false; a call that runs must give the probe's reply "ran".
    std::string output;           // the tool-result text (when refused)
    std::string denied_reason;    // the permission_denied reason; empty: none sent
    // Both parts joined by a colon, as in "Tool denied by safety gate:permission_deny", the same
    // form in which the check below builds it from a log event.
    std::string gate_log;         // the logged gate line's message and reason
};

TEST_F(PipelineTest, GateOutcomes) {
    const std::vector<GateCase> cases = {
        {"allowed by the checker", [](AgentLoop&, ScriptedHooks&) {}, true, "", "",
         "Tool approved by safety gate:permission_allow"},
        {"no checker and no manager",
         [](AgentLoop& l, ScriptedHooks&) { l.config.permission_checker = nullptr; }, false, kMissingManager,
         kMissingManager, "Tool denied by safety gate:missing_confirmation_manager"},
        {"default session: no checker, confirmation off",
         [](AgentLoop& l, ScriptedHooks&) {
             // With no checker the decision falls to the confirmation manager. A default
             // ConfirmationPolicy asks for nothing, so the call passes, whereas the case before
             // has neither checker nor manager and is refused.
             l.config.permission_checker = nullptr;
             l.config.confirmation_manager =
                 std::make_shared<ConfirmationManager>(ConfirmationPolicy{}, rt::Broadcast<AgentEvent>(16));
         },
         true, "", "", "Tool approved by safety gate:confirmation_not_required"},
        {"deny rule", [](AgentLoop& l, ScriptedHooks&) { l.config.permission_checker = deny_policy({"probe"}); },
         false, "Permission denied: Tool 'probe' is blocked by permission policy.",
         "Blocked by deny rule in permission policy", "Tool denied by safety gate:permission_deny"},
        {"hook block",
         [](AgentLoop& l, ScriptedHooks& h) {
             // The hook's bare reason goes into the permission_denied event, while the tool result
             // wraps it in a sentence that names the tool.
             h.answers[hooks::HookEventType::pre_tool_use] = hooks::HookResult{hooks::HookResult::Block{"not today"}};
         },
         false, "Tool 'probe' blocked by hook: not today", "not today", "Tool denied by safety gate:hook_block"},
        {"skill restriction wins over a hook block",
         [](AgentLoop& l, ScriptedHooks& h) {
             // The one registered skill allows read alone, so probe is outside it. The hook is
             // fired here too, as the check on fired() below shows, but its block is not the
             // reason reported.
             l.config.skill_registry = registry_allowing("read(*)");
             h.answers[hooks::HookEventType::pre_tool_use] = hooks::HookResult{hooks::HookResult::Block{"no"}};
         },
         false, "Tool 'probe' is not allowed by any active skill.", "Tool 'probe' is not allowed by any active skill.",
         "Tool denied by safety gate:skill_restriction"},
        {"hook asking to skip or retry does not stop the call",
         [](AgentLoop& l, ScriptedHooks& h) {
             // Skip does not refuse the call: the decision goes on to the permission checker,
             // which is why the logged reason is permission_allow.
             h.answers[hooks::HookEventType::pre_tool_use] = hooks::HookResult{hooks::HookResult::Skip{}};
         },
         true, "", "", "Tool approved by safety gate:permission_allow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setups change the loop's config in place, so without this reset a checker removed or
        // a skill registry added by one case would still apply in the next.
        loop.config = AgentConfig::defaults();
        loop.config.permission_checker = allow_all_policy();
        auto hooks = std::make_shared<ScriptedHooks>();
        loop.config.hook_executor = hooks;
        c.setup(loop, *hooks);
        // All cases send the same tool with the same arguments. On a shared state the
        // repeated-call guard would refuse them once three were remembered, and the gate would no
        // longer be what is tested.
        state = ExecutionLoopState({});
        int runs_before = probe->runs;
        // The sink has to exist before the turn to catch its log lines, and a new one per case
        // keeps an earlier case's gate line from matching.
        base::log::CaptureSink logs;
        TurnOutcome out = turn({ToolCall{"g1", "probe", {{"reply", "ran"}}}});
        ASSERT_TRUE(out.result);
        EXPECT_EQ(probe->runs - runs_before, c.runs ? 1 : 0);
        EXPECT_EQ(result_text(state.messages.back()), c.runs ? "ran" : c.output);
        EXPECT_EQ(result_is_error(state.messages.back()), !c.runs);
        auto denied = events_of<PermissionDeniedEvent>(out.events);
        if (c.denied_reason.empty()) {
            EXPECT_TRUE(denied.empty());
        } else {
            ASSERT_EQ(denied.size(), 1u);
            EXPECT_EQ(denied[0]->reason, c.denied_reason);
            EXPECT_EQ(denied[0]->tool_id, "g1");
        }
        auto ends = events_of<ToolEndEvent>(out.events);
        ASSERT_EQ(ends.size(), 1u);
        // A call refused by the gate still ends with a tool_end, with exit code 1.
        EXPECT_EQ(ends[0]->exit_code, c.runs ? 0 : 1);
        // The pre_tool_use hook saw the call before any check.
        ASSERT_FALSE(hooks->fired().empty());
        EXPECT_EQ(hooks->fired()[0].event_type(), hooks::HookEventType::pre_tool_use);
        bool logged = false;
        for (const auto& event : logs.events()) {
            // Other components log during the turn as well, so only the gate's target counts. The
            // field value is a variant, and its string form is checked before it is read.
            if (event.target != "zelvor_code_core::agent::tool_gate_runtime") continue;
            const base::log::FieldValue* reason = event.field("gate_reason");
            if (reason == nullptr || !std::holds_alternative<std::string>(*reason)) continue;
            if (event.message + ":" + std::get<std::string>(*reason) == c.gate_log) logged = true;
        }
        EXPECT_TRUE(logged) << c.gate_log;
        // A refused call is remembered as an error.
        auto signatures = state.recent_tool_signatures();
        ASSERT_EQ(signatures.size(), 1u);
        EXPECT_TRUE(signatures[0].ends_with(c.runs ? " => ok" : " => error")) << signatures[0];
    }
}

TEST_F(PipelineTest, PreToolUseSeesRecentSignaturesOldestFirst) {
    auto hooks = std::make_shared<ScriptedHooks>();
    loop.config.hook_executor = hooks;
    // The exit argument makes the probe finish with code 1, so the second call is remembered with
    // "=> error" although it did run.
    turn({ToolCall{"a", "probe", {{"n", 1}}}, ToolCall{"b", "probe", {{"n", 2}, {"exit", 1}}}});
    turn({ToolCall{"c", "probe", {{"n", 3}}}});
    // The pointer kept in the loop below points into this vector, so the events are held in a
    // local that outlives the checks.
    std::vector<hooks::HookEvent> fired = hooks->fired();
    const hooks::PreToolUseEvent* last = nullptr;
    for (const auto& event : fired) {
        if (auto* pre = std::get_if<hooks::PreToolUseEvent>(&event)) last = pre;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->session_id, "s1");
    EXPECT_EQ(last->working_directory, workspace.root().string());
    // Just the two earlier calls are listed, not the call being announced. The keys come out
    // sorted, so exit stands before n although it was written after it.
    EXPECT_EQ(last->recent_tools,
              (std::vector<std::string>{R"(probe:{"n":1} => ok)", R"(probe:{"exit":1,"n":2} => error)"}));
}

// A run whose hooks take no pre_tool_use builds no payload (a copy of the arguments) and remembers its
// calls without their texts, yet still refuses the fourth identical call.
TEST_F(PipelineTest, NoPreToolUseHookNoPayloadAndNoSignatureTexts) {
    auto hooks = std::make_shared<ScriptedHooks>();
    hooks->unhandled = {hooks::HookEventType::pre_tool_use};
    loop.config.hook_executor = hooks;
    // With the texts off, the guard must recognise a repeat from something smaller than the
    // arguments themselves.
    state.keeps_signature_texts = false;
    // One mebibyte of content: a single remembered text would already be a thousand times the 1024
    // bytes allowed below for all signatures together.
    const nlohmann::json big = {{"content", std::string(1 << 20, 'x')}};
    for (int i = 0; i < 4; ++i) turn({ToolCall{"c" + std::to_string(i), "probe", big}});
    for (const auto& event : hooks->fired()) {
        EXPECT_NE(event.event_type(), hooks::HookEventType::pre_tool_use);
    }
    std::size_t held = 0;
    for (const auto& signature : state.recent_tool_signatures()) held += signature.size();
    EXPECT_LT(held, 1024u);
    EXPECT_EQ(probe->runs, 3);
    EXPECT_TRUE(result_is_error(state.messages.back()));
    EXPECT_NE(result_text(state.messages.back()).find("has been called 3 times"), std::string::npos);
}

// ---- confirmation --------------------------------------------------------------------------------

struct ConfirmCase {
    std::string name;
    std::uint64_t timeout_ms;
    TimeoutAction action;
    // Left null in the time-out cases, where no answering thread is started and the policy's own
    // time-out decides.
    std::function<void(ConfirmationManager&, const std::string& id)> answer;  // from another thread
    bool runs;
    std::string output;
    std::vector<std::string> events;  // kinds of the confirmation events
};

TEST_F(PipelineTest, ConfirmationOutcomes) {
    // The inner lambda copies approved and reason, because it is called later from the answering
    // thread, when the parameters of this factory are gone.
    auto confirm = [](bool approved, std::optional<std::string> reason) {
        return [approved, reason](ConfirmationManager& m, const std::string& id) {
            (void)rt::block_on(m.confirm(id, approved, reason));
        };
    };
    // Answered cases get 30000 ms, far longer than an answer takes, so that a time-out cannot
    // decide them; the time-out cases get 150 ms to stay quick. Cancelling is reported like a
    // rejection, with confirmation_received and its own reason, and not as a time-out.
    const std::vector<ConfirmCase> cases = {
        {"approved", 30000, TimeoutAction::reject, confirm(true, std::nullopt), true, "ran",
         {"confirmation_required", "confirmation_received"}},
        {"rejected without a reason", 30000, TimeoutAction::reject, confirm(false, std::nullopt), false,
         "Tool 'probe' execution was REJECTED by the user. Reason: No reason provided. DO NOT retry this tool call "
         "unless the user explicitly asks you to.",
         {"confirmation_required", "confirmation_received"}},
        {"cancelled", 30000, TimeoutAction::reject,
         [](ConfirmationManager& m, const std::string&) { (void)rt::block_on(m.cancel_all()); }, false,
         "Tool 'probe' execution was REJECTED by the user. Reason: Confirmation cancelled. DO NOT retry this tool "
         "call unless the user explicitly asks you to.",
         {"confirmation_required", "confirmation_received"}},
        {"timed out, rejected", 150, TimeoutAction::reject, nullptr, false,
         "Tool 'probe' execution was REJECTED: user confirmation timed out after 150ms. DO NOT retry this tool call - "
         "the user did not approve it. Inform the user that the operation requires their approval and ask them to "
         "try again.",
         {"confirmation_required", "confirmation_timeout"}},
        {"timed out, auto-approved", 150, TimeoutAction::auto_approve, nullptr, true, "ran",
         {"confirmation_required", "confirmation_timeout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfirmationPolicy policy = ConfirmationPolicy::enabled_policy();
        policy.default_timeout_ms = c.timeout_ms;
        policy.timeout_action = c.action;
        auto manager = std::make_shared<ConfirmationManager>(policy, rt::Broadcast<AgentEvent>(16));
        loop.config.permission_checker = nullptr;  // ask
        loop.config.confirmation_manager = manager;
        std::thread answerer;
        if (c.answer) {
            // turn() blocks this thread until the confirmation is settled, so the answer must come
            // from another one. It captures by reference, which holds because the thread is joined
            // before manager and c go out of scope.
            answerer = std::thread([&] {
                // The request appears some time after turn() starts, hence the polling. It gives
                // up after 1000 rounds of 5 ms, about five seconds, so the join below returns even
                // if no request comes.
                for (int i = 0; i < 1000; ++i) {
                    auto pending = rt::block_on(manager->pending_confirmations());
                    if (pending && !pending->empty()) {
                        c.answer(*manager, pending->front().tool_id);
                        return;
                    }
                    std::this_thread::sleep_for(5ms);
                }
            });
        }
        const std::string id = "k-" + c.name;
        int runs_before = probe->runs;
        // The state is not replaced between cases, so the case name goes into the arguments to
        // make each signature different. Otherwise the fourth case would be refused as a repeat
        // before any confirmation.
        TurnOutcome out = turn({ToolCall{id, "probe", {{"reply", "ran"}, {"case", c.name}}}});
        // Joined before the first ASSERT: a failed one returns at once, and destroying a
        // std::thread that is still joinable terminates the program.
        if (answerer.joinable()) answerer.join();
        ASSERT_TRUE(out.result);
        EXPECT_EQ(probe->runs - runs_before, c.runs ? 1 : 0);
        EXPECT_EQ(last_result(), c.output);
        std::vector<std::string> confirmation_kinds;
        for (const auto& kind : kinds(out.events)) {
            if (kind.starts_with("confirmation_")) confirmation_kinds.push_back(kind);
        }
        EXPECT_EQ(confirmation_kinds, c.events);
        // A person's refusal, or a time-out, is told through the confirmation events and the
        // result text, not as a permission denial.
        EXPECT_TRUE(events_of<PermissionDeniedEvent>(out.events).empty());
        if (auto timeouts = events_of<ConfirmationTimeoutEvent>(out.events); !timeouts.empty()) {
            EXPECT_EQ(timeouts[0]->action_taken, c.runs ? "auto_approved" : "rejected");
        }
    }
}

TEST_F(PipelineTest, YoloLaneSkipsConfirmationAndAnAllowNeverAsks) {
    // The probe's calls belong to the Execute lane, so this policy lets them through without
    // asking although confirmation is enabled.
    ConfirmationPolicy policy = ConfirmationPolicy::enabled_policy().with_yolo_lanes({queue::SessionLane::Execute});
    loop.config.confirmation_manager = std::make_shared<ConfirmationManager>(policy, rt::Broadcast<AgentEvent>(16));
    loop.config.permission_checker = nullptr;
    TurnOutcome yolo = turn({ToolCall{"y", "probe", {{"reply", "ran"}}}});
    EXPECT_EQ(last_result(), "ran");
    // This manager has no yolo lanes, so in the second turn only the checker's allow can explain
    // that nobody is asked.
    loop.config.confirmation_manager =
        std::make_shared<ConfirmationManager>(ConfirmationPolicy::enabled_policy(), rt::Broadcast<AgentEvent>(16));
    loop.config.permission_checker = allow_all_policy();
    TurnOutcome allowed = turn({ToolCall{"z", "probe", {{"reply", "ran too"}}}});
    EXPECT_EQ(last_result(), "ran too");
    for (const auto* out : {&yolo, &allowed}) {
        for (const auto& kind : kinds(out->events)) EXPECT_FALSE(kind.starts_with("confirmation_")) << kind;
    }
}

}  // namespace
}  // namespace zelvor::core::agent
