/*
 * Forwards hook events and agent events to an AHP harness and turns its decisions into hook
 * results. Hooks that need a decision wait for the answer, the others are sent by detached tasks
 * or in batches, and run facts go through a bounded queue that one task empties in order. A shared
 * flag, not_answering_, is set when a decision times out; while it is set, hooks continue without
 * waiting, until the harness answers or a new run starts. Counters and runtime state updated on
 * the way feed the context attached to each event.
 */
#include "core/ahp_executor/executor.h"

#include <fmt/format.h>

#include "ahp/stdio_transport.h"
#include "base/log/log.h"
#include "base/rt/spawn.h"
#include "base/util/clock.h"
#include "base/util/uuid.h"
#include "core/agent/events.h"

namespace zelvor::core::ahp_executor {

namespace {
constexpr std::string_view kTarget = "zelvor_code_core::ahp::executor";
using hooks::HookEventType;
using hooks::HookResult;

std::uint64_t wall_clock_ms() {
    std::int64_t ms = base::util::unix_millis_now();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;  // a clock before 1970 reads as 0
}

template <class T>
nlohmann::json free_form(const T& value) {
    // Writes the value with its declared JSON form and parses the text back, which gives a free
    // JSON value that can be placed inside a payload.
    return nlohmann::json::parse(json::write(value));
}

// An answer from the harness: requests wait for its decisions again.
void heard_from_harness(std::atomic<bool>& not_answering, const ahp::AhpEvent& event) {
    // exchange returns the old value, so of several answers arriving together only one finds the
    // flag set and logs the change.
    if (not_answering.exchange(false) && ahp::is_request_kind(event.event_type)) {
        base::log::info(kTarget, "AHP harness answers again; waiting for its decisions");
    }
}

// Sends one event nobody waits for; a failure is only logged.
rt::Task<void> send_detached(std::shared_ptr<ahp::AhpClient> client, ahp::AhpEvent event,
                             std::shared_ptr<std::atomic<bool>> not_answering) {
    bool request = ahp::is_request_kind(event.event_type);
    auto sending = client->send_event_full(event);
    base::Result<ahp::Decision> sent = co_await std::move(sending);
    if (!sent) {
        base::log::warn(kTarget, "AHP fire-and-forget error: {}", sent.error().message());
    } else if (request) {
        // Only a request that got its decision shows that the harness is answering again. Success
        // for any other kind leaves the flag alone.
        heard_from_harness(*not_answering, event);
    }
}

// A request for a decision that the run no longer waits for: its answer only tells that the harness is back.
rt::Task<void> send_unawaited(std::shared_ptr<ahp::AhpClient> client, ahp::AhpEvent event,
                              std::shared_ptr<std::atomic<bool>> not_answering) {
    // The event is passed as an lvalue and not moved, because its kind is needed again once the
    // answer is there.
    auto sending = client->send_event_full(event);
    base::Result<ahp::Decision> sent = co_await std::move(sending);
    if (sent) {
        heard_from_harness(*not_answering, event);
    } else {
        // Logged at debug level only: while the harness is silent, each unawaited request may fail
        // this way, and the timeout itself has already been reported.
        base::log::debug(kTarget, "AHP request sent without waiting failed", {{"error", sent.error().message()}});
    }
}

// Sends the run facts in the order they were recorded; ends once the executor is gone and the queue is empty.
rt::Task<void> send_run_facts(std::shared_ptr<ahp::AhpClient> client, rt::Receiver<AhpHookExecutor::RunFact> facts) {
    // Each send is finished before the next fact is taken, which is what keeps the order. A slow
    // harness therefore lets the facts pile up in the channel.
    while (std::optional<AhpHookExecutor::RunFact> fact = co_await facts.recv()) {
        auto sending = client->send_event_full(std::move(fact->event));
        base::Result<ahp::Decision> sent = co_await std::move(sending);
        if (!sent) base::log::warn(kTarget, "{}: {}", fact->failure, sent.error().message());
    }
}

// These pieces arrive in large numbers while an answer or a tool is streaming; record_agent_event
// uses this test to keep them out of the queue.
bool is_delta(const agent::AgentEvent& event) {
    return std::holds_alternative<agent::TextDeltaEvent>(event) || std::holds_alternative<agent::ReasoningDeltaEvent>(event) ||
           std::holds_alternative<agent::ToolInputDeltaEvent>(event) ||
           std::holds_alternative<agent::ToolOutputDeltaEvent>(event);
}
}  // namespace

// ---- runtime state ----------------------------------------------------------------------------

void AhpRuntimeState::observe(const agent::AgentEvent& event) {
    // Follows tools and confirmations by id. A start or a question adds the id and its counterpart
    // removes it, so runtime_snapshot can tell from the two sets whether something is running or
    // waiting.
    if (auto* start = std::get_if<agent::ToolStartEvent>(&event)) {
        std::unique_lock lock(tools_mutex_);
        tools_running_.insert(start->id);
    } else if (auto* end = std::get_if<agent::ToolEndEvent>(&event)) {
        std::unique_lock lock(tools_mutex_);
        tools_running_.erase(end->id);
    } else if (auto* asked = std::get_if<agent::ConfirmationRequiredEvent>(&event)) {
        std::unique_lock lock(actions_mutex_);
        actions_pending_.insert(asked->tool_id);
    } else if (auto* answered = std::get_if<agent::ConfirmationReceivedEvent>(&event)) {
        std::unique_lock lock(actions_mutex_);
        actions_pending_.erase(answered->tool_id);
    } else if (auto* expired = std::get_if<agent::ConfirmationTimeoutEvent>(&event)) {
        std::unique_lock lock(actions_mutex_);
        // A confirmation that timed out is no longer waited for, so it leaves the set just as an
        // answered one does.
        actions_pending_.erase(expired->tool_id);
    } else if (std::holds_alternative<agent::EndEvent>(event) || std::holds_alternative<agent::ErrorEvent>(event)) {
        // The end of a run or an error drops whatever is left, so a tool that never reported its
        // end does not keep the status at "running_tools".
        clear_actions();
    }
}

void AhpRuntimeState::add_tokens(std::uint64_t tokens) {
    std::unique_lock lock(tokens_mutex_);
    tokens_used_ += tokens;
}

// The two locks are taken one after the other and never held together, so there is no lock order
// to observe. A reader in between can see the tools gone and the confirmations still there.
void AhpRuntimeState::clear_actions() {
    {
        std::unique_lock lock(tools_mutex_);
        tools_running_.clear();
    }
    std::unique_lock lock(actions_mutex_);
    actions_pending_.clear();
}

bool AhpRuntimeState::tool_running() const {
    std::shared_lock lock(tools_mutex_);
    return !tools_running_.empty();
}

bool AhpRuntimeState::action_pending() const {
    std::shared_lock lock(actions_mutex_);
    return !actions_pending_.empty();
}

std::uint64_t AhpRuntimeState::tokens_used() const {
    std::shared_lock lock(tokens_mutex_);
    return tokens_used_;
}

// ---- mappings ---------------------------------------------------------------------------------

std::optional<ahp::EventType> ahp_kind(HookEventType type) {
    using E = ahp::EventType;
    // Several hooks share one kind, for example pre_planning and post_planning. map_hook_event
    // therefore writes the hook's own name into the payload, so that the receiver can tell them
    // apart.
    switch (type) {
        case HookEventType::pre_tool_use: return E::pre_action;
        case HookEventType::post_tool_use: return E::post_action;
        case HookEventType::generate_start: return E::query;
        case HookEventType::generate_end: return E::post_response;
        case HookEventType::session_start: return E::session_start;
        case HookEventType::session_end: return E::session_end;
        case HookEventType::skill_load:
        // Skill hooks have no kind here. fire counts them as activity but sends nothing and lets
        // them continue.
        case HookEventType::skill_unload: return std::nullopt;
        case HookEventType::pre_prompt: return E::pre_prompt;
        case HookEventType::post_response: return E::post_response;
        case HookEventType::on_error: return E::error;
        case HookEventType::pre_context_perception:
        case HookEventType::post_context_perception: return E::context_perception;
        case HookEventType::on_success: return E::success;
        case HookEventType::pre_memory_recall:
        case HookEventType::post_memory_recall: return E::memory_recall;
        case HookEventType::pre_planning:
        case HookEventType::post_planning: return E::planning;
        case HookEventType::pre_reasoning:
        case HookEventType::post_reasoning: return E::reasoning;
        case HookEventType::on_rate_limit: return E::rate_limit;
        case HookEventType::on_confirmation: return E::confirmation;
        case HookEventType::intent_detection: return E::intent_detection;
    }
    return std::nullopt;
}

// Lists the hooks whose result can still change what happens next. fire holds the run for these
// and sends all others without waiting.
bool waits_for_decision(HookEventType type) {
    switch (type) {
        case HookEventType::pre_tool_use:
        case HookEventType::generate_start:
        case HookEventType::pre_prompt:
        case HookEventType::pre_context_perception:
        case HookEventType::pre_memory_recall:
        case HookEventType::pre_planning:
        case HookEventType::pre_reasoning:
        case HookEventType::on_confirmation:
        case HookEventType::intent_detection: return true;
        // A hook type added later ends up here and is sent without waiting until it is listed
        // above.
        default: return false;
    }
}

// Wraps a hook event for the harness, or returns nothing for a hook without a kind. The payload is
// the hook's own JSON plus its name.
std::optional<ahp::AhpEvent> map_hook_event(const hooks::HookEvent& event, const std::string& agent_id,
                                            std::uint32_t depth, const std::optional<std::string>& working_directory,
                                            ahp::EventContext context) {
    std::optional<ahp::EventType> kind = ahp_kind(event.event_type());
    if (!kind) return std::nullopt;
    ahp::AhpEvent out;
    out.event_type = *kind;
    out.session_id = std::string(event.session_id());
    out.agent_id = agent_id;
    out.timestamp = base::util::format_rfc3339(base::util::utc_now());
    out.depth = depth;
    // The cast to the variant base lets std::visit reach the stored payload, which is then written
    // in its own JSON form.
    nlohmann::json payload = std::visit([](const auto& p) { return free_form(p); },
                                        static_cast<const hooks::HookEvent::variant&>(event));
    // A key can be added only to an object, and the next line would throw on an array or a string.
    // A payload of [1, 2] is therefore sent as {"data": [1, 2]} with hook_event beside it.
    if (!payload.is_object()) payload = nlohmann::json{{"data", std::move(payload)}};
    payload["hook_event"] = std::string(hooks::json_name(event.event_type()));
    out.payload = std::move(payload);
    out.context = std::move(context);
    if (working_directory) out.metadata = std::map<std::string, nlohmann::json>{{"working_directory", *working_directory}};
    return out;
}

// Translates a decision of the general form. An answer that arrived but cannot be read blocks the
// action, unlike a failed request, which fire lets pass.
HookResult map_generic_decision(const nlohmann::json& value) {
    base::Result<ahp::Decision> decision = ahp::read_decision(value);
    if (!decision) return HookResult{HookResult::Block{"Invalid decision payload"}};
    return std::visit(
        [](auto& d) -> HookResult {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, ahp::AllowDecision>) {
                return HookResult::continue_with(std::move(d.modified_payload));
            } else if constexpr (std::is_same_v<D, ahp::BlockDecision>) {
                return HookResult{HookResult::Block{std::move(d.reason)}};
            } else if constexpr (std::is_same_v<D, ahp::ModifyDecision>) {
                // Allow and modify end in the same result: both continue with the payload given in
                // the decision.
                return HookResult::continue_with(std::move(d.modified_payload));
            } else if constexpr (std::is_same_v<D, ahp::DeferDecision>) {
                return HookResult{HookResult::Retry{d.retry_after_ms}};
            } else {
                // Takes the one alternative not named above. A further decision type would also
                // land here and compile only if it had these two fields.
                return HookResult{HookResult::Escalate{std::move(d.reason), std::move(d.escalation_target)}};
            }
        },
        static_cast<ahp::Decision::variant&>(*decision));
}

// Two kinds have their own decision form and are tried with it first. Their results are shaped as
// JSON data that AgentLoop::resolve_prompt_context reads back.
HookResult map_decision(ahp::EventType kind, const nlohmann::json& value) {
    if (kind == ahp::EventType::context_perception) {
        if (auto read = json::from_value<ahp::ContextPerceptionDecision>(value)) {
            if (auto* allow = std::get_if<ahp::PerceptionAllow>(&*read)) {
                // The injected context itself becomes the data, without a wrapper, since
                // InjectedContext::from_value is applied directly to it.
                return HookResult::continue_with(free_form(allow->injected_context));
            }
            if (auto* block = std::get_if<ahp::BlockDecision>(&*read)) return HookResult{HookResult::Block{block->reason}};
            // Allow and block have returned by now. std::get throws if the variant holds anything
            // but a refinement.
            const auto& refine = std::get<ahp::PerceptionRefine>(*read);
            // The first two keys are always present and stay null when the harness refined only
            // the other or neither, so a reader can tell "not refined" from a value.
            nlohmann::json data = {{"refined_intent", nullptr}, {"refined_target", nullptr}, {"scope_hints", refine.scope_hints}};
            if (refine.refined_intent) data["refined_intent"] = std::string(ahp::intent_name(*refine.refined_intent));
            if (refine.refined_target) data["refined_target"] = free_form(*refine.refined_target);
            return HookResult::continue_with(std::move(data));
        }
    }
    if (kind == ahp::EventType::intent_detection) {
        if (auto read = json::from_value<ahp::IntentDetectionDecision>(value)) {
            if (auto* block = std::get_if<ahp::BlockDecision>(&*read)) return HookResult{HookResult::Block{block->reason}};
            // Block has returned above, so the intent is expected here; std::get throws on
            // anything else.
            const auto& allow = std::get<ahp::IntentAllow>(*read);
            nlohmann::json data = {{"detected_intent", allow.detected_intent},
                                   {"confidence", allow.confidence},
                                   {"target_hints", nullptr}};
            // Without hints the key stays null. With them it becomes an object holding only the
            // hints that were given, so hints with just a domain give {"domain": ...}.
            if (allow.target_hints) {
                nlohmann::json hints = nlohmann::json::object();
                if (allow.target_hints->target_type) hints["target_type"] = *allow.target_hints->target_type;
                if (allow.target_hints->target_name) hints["target_name"] = *allow.target_hints->target_name;
                if (allow.target_hints->domain) hints["domain"] = *allow.target_hints->domain;
                data["target_hints"] = std::move(hints);
            }
            return HookResult::continue_with(std::move(data));
        }
    }
    // Serves all other kinds, and also the two above when their own form does not fit the answer,
    // so a plain block or allow is still understood.
    return map_generic_decision(value);
}

// ---- the executor -----------------------------------------------------------------------------

rt::Task<base::Result<std::shared_ptr<AhpHookExecutor>>> AhpHookExecutor::create(ahp::Transport transport) {
    co_return co_await create_with_config(std::move(transport), kIdleThresholdMs);
}

namespace {

// A harness child whose handshake failed, or was abandoned (the caller gave up waiting), is ended: it
// may never read its input, so letting it go would leave it running for the life of the process.
struct HarnessUntilGreeted {
    std::shared_ptr<ahp::AhpClient> client;
    bool greeted = false;
    ~HarnessUntilGreeted() {
        if (greeted || !client) return;
        // Only a stdio transport has a child to end. For any other transport the cast gives null
        // and nothing is done.
        if (auto* child = dynamic_cast<ahp::StdioTransport*>(client->transport().get())) child->end_child();
    }
};

}  // namespace

// Connects, shakes hands, and only then builds the executor, so an executor made here always has a
// harness that answered the greeting. An error in either step is returned as it is.
rt::Task<base::Result<std::shared_ptr<AhpHookExecutor>>> AhpHookExecutor::create_with_config(
    ahp::Transport transport, std::uint64_t idle_threshold_ms) {
    auto connecting = ahp::AhpClient::create(std::move(transport));
    base::Result<std::shared_ptr<ahp::AhpClient>> client = co_await std::move(connecting);
    if (!client) co_return std::move(client).error();
    HarnessUntilGreeted harness;
    // The guard shares the client and is armed before the handshake, so it also covers a coroutine
    // that is destroyed while it waits for the greeting.
    harness.client = *client;
    auto greeting = (*client)->handshake(ahp::handshake_capabilities());
    base::Result<ahp::HandshakeResponse> greeted = co_await std::move(greeting);
    if (!greeted) co_return std::move(greeted).error();  // the client goes with its transport
    // Must be set before the return: the guard is destroyed there too, and would otherwise end the
    // child that the new executor is about to use.
    harness.greeted = true;
    co_return std::make_shared<AhpHookExecutor>(std::move(*client), idle_threshold_ms);
}

// Starts the task that sends run facts, so it has to run where tasks can be spawned. Both time
// marks get the same starting value. The counters sit behind shared pointers.
AhpHookExecutor::AhpHookExecutor(std::shared_ptr<ahp::AhpClient> client, std::uint64_t idle_threshold_ms)
    : client_(std::move(client)),
      agent_id_(base::util::new_uuid_v4()),
      runtime_state_(std::make_shared<AhpRuntimeState>()),
      started_at_(std::chrono::steady_clock::now()),
      idle_threshold_ms_(idle_threshold_ms) {
    std::uint64_t now = wall_clock_ms();
    last_activity_ms_ = std::make_shared<std::atomic<std::uint64_t>>(now);
    total_actions_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    error_count_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    last_flush_ms_ = std::make_shared<std::atomic<std::uint64_t>>(now);
    // The executor keeps the only sender made here and the task takes the receiver, so destroying
    // the executor closes the channel.
    auto [tx, rx] = rt::channel<RunFact>(kRunFactQueueCapacity);
    run_facts_.emplace(std::move(tx));
    // The task holds the client but not the executor. It therefore cannot keep the executor alive,
    // while the client lives on until the queue has been sent.
    rt::spawn_detached(send_run_facts(client_, std::move(rx)));
}

// The sending task sends what is queued, then ends and lets the client go.
AhpHookExecutor::~AhpHookExecutor() = default;

std::string AhpHookExecutor::debug_string() const {
    return fmt::format("AhpHookExecutor {{ agent_id: \"{}\", depth: {}, idle_threshold_ms: {} }}", agent_id_, depth_,
                       idle_threshold_ms_);
}

void AhpHookExecutor::touch() { last_activity_ms_->store(wall_clock_ms()); }

// Reads each value separately, so the numbers may be a moment apart when other tasks are active.
RuntimeSnapshot AhpHookExecutor::runtime_snapshot() const {
    RuntimeSnapshot s;
    s.total_actions = total_actions_->load();
    s.total_tokens = runtime_state_->tokens_used();
    // The duration uses the steady clock and is not affected when the wall clock is set. The time
    // since the last activity uses the wall clock instead.
    s.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at_).count());
    s.error_count = error_count_->load();
    std::uint64_t now = wall_clock_ms();
    std::uint64_t last = last_activity_ms_->load();
    // The wall clock can be set back. With now at 1000 and last at 1500 the plain unsigned
    // difference would wrap to a huge number and read as idle; here it counts as 0.
    std::uint64_t quiet = now > last ? now - last : 0;
    // The order is a ranking. A confirmation may be open while a tool counts as running, and then
    // "waiting" is reported, because the run depends on the answer.
    if (runtime_state_->action_pending()) {
        s.status = "waiting";
    } else if (runtime_state_->tool_running()) {
        // A tool that runs for longer than the threshold without any event still shows as running,
        // not as idle.
        s.status = "running_tools";
    } else if (quiet < idle_threshold_ms_) {
        // With a threshold of 5000, a quiet time of 4999 ms is active and 5000 ms is idle.
        s.status = "active";
    } else {
        s.status = "idle";
    }
    return s;
}

// Copies the present state into a context of its own, so the event can be sent later without
// holding a lock. Each part has its own mutex, held only for its copy, and the parts need not stem
// from the same instant.
ahp::EventContext AhpHookExecutor::build_context() const {
    RuntimeSnapshot snapshot = runtime_snapshot();
    ahp::EventContext context;
    {
        std::shared_lock lock(recent_facts_mutex_);
        context.recent_facts = recent_facts_;
    }
    {
        std::shared_lock lock(memory_summary_mutex_);
        context.memory_summary = memory_summary_;
    }
    {
        std::shared_lock lock(current_task_mutex_);
        context.current_task = current_task_;
    }
    context.session_stats = {snapshot.total_actions, snapshot.total_tokens, snapshot.duration_ms, snapshot.error_count};
    // Left unset when there are none, so the event does not carry an empty set of capabilities.
    if (!capabilities_.empty()) context.capabilities = capabilities_;
    return context;
}

// Collects events and sends them together as one "ahp/batch" request. This method sends only when
// the size is reached; a smaller batch stays in pending_batch_.
void AhpHookExecutor::add_to_batch(ahp::AhpEvent event) {
    std::vector<ahp::AhpEvent> full;
    {
        std::unique_lock lock(pending_batch_mutex_);
        pending_batch_.push_back(std::move(event));
        // With a batch size of 3, the first two events return here and the third sends all three.
        // With a size of 0 or 1 each event goes out at once.
        if (pending_batch_.size() < batch_size_) return;
        // The swap leaves an empty batch for the next caller and lets the JSON be written after
        // the lock is released. Two callers can never send the same events.
        full.swap(pending_batch_);
    }
    nlohmann::json events = nlohmann::json::array();
    for (const auto& e : full) events.push_back(ahp::write_event(e));
    last_flush_ms_->store(wall_clock_ms());
    // Has no captures and takes its arguments by value, so they live in the coroutine's own frame.
    // The task runs on after this method has returned and may not refer to its locals.
    auto flush = [](std::shared_ptr<ahp::AhpClient> client, nlohmann::json params) -> rt::Task<void> {
        auto sending = client->send_rpc_request("ahp/batch", std::move(params), "Batch");
        base::Result<nlohmann::json> sent = co_await std::move(sending);
        if (!sent) base::log::warn(kTarget, "AHP fire-and-forget error: {}", sent.error().message());
    };
    rt::spawn_detached(flush(client_, nlohmann::json{{"events", std::move(events)}}));
}

// Sends one hook event and returns what the run should do. Every trouble on the way to an answer
// (no kind, a failed send, a silent harness) gives continue; only an answer that arrived can
// block, retry or escalate.
rt::Task<HookResult> AhpHookExecutor::fire(const hooks::HookEvent& event) {
    touch();
    // Counted before the mapping, so hooks that are not sent count too, and the context built
    // below already includes this event.
    total_actions_->fetch_add(1);
    HookEventType type = event.event_type();
    if (type == HookEventType::on_error) error_count_->fetch_add(1);
    if (auto* end = std::get_if<hooks::GenerateEndEvent>(&event)) {
        // A total of zero or less adds nothing; a negative number cast to the unsigned type would
        // add a huge amount.
        runtime_state_->add_tokens(end->usage.total_tokens > 0 ? static_cast<std::uint64_t>(end->usage.total_tokens) : 0);
    }
    std::optional<std::string> working_directory;
    {
        // Copied under the lock, which is released before the first co_await, so the mutex is not
        // held while the harness is thinking.
        std::shared_lock lock(working_directory_mutex_);
        working_directory = working_directory_;
    }
    std::optional<ahp::AhpEvent> mapped = map_hook_event(event, agent_id_, depth_, working_directory, build_context());
    if (!mapped) {
        base::log::debug(kTarget, "Event {} not mapped to AHP, allowing", hooks::json_name(type));
        co_return HookResult::continue_with();
    }
    if (waits_for_decision(type)) {
        // The harness missed an earlier deadline. Waiting again for each hook would hold up the
        // run by a full timeout every time.
        if (not_answering_->load()) {
            // The harness still gets the event; its answer, if one comes, only opens the way again.
            rt::spawn_detached(send_unawaited(client_, std::move(*mapped), not_answering_));
            co_return HookResult::continue_with();
        }
        // Noted before the event is moved into the request, as the decision has to be read
        // according to this kind.
        ahp::EventType kind = mapped->event_type;
        auto sending = client_->send_event(std::move(*mapped));
        base::Result<ahp::AhpClient::Answer> answer = co_await std::move(sending);
        if (!answer) {
            base::log::warn(kTarget, "AHP error: {}, allowing by default", answer.error().message());
            // Only a timeout stops the waiting. After any other error this hook continues, but the
            // next one asks again. exchange makes sure that the change is logged once, even if
            // several requests time out together.
            if (answer.error().is_timed_out() && !not_answering_->exchange(true)) {
                base::log::warn(kTarget, "AHP harness did not answer in time; its decisions are not waited for until it answers again");
            }
            co_return HookResult::continue_with();
        }
        // Any answer proves that the harness is back, including a late one to a request sent
        // before the flag was set by another.
        not_answering_->store(false);
        co_return map_decision(kind, answer->result);
    }
    // Only events without a decision get this far, so a batch never delays a hook that is waiting
    // for its result.
    if (batching_enabled_) {
        add_to_batch(std::move(*mapped));
    } else {
        rt::spawn_detached(send_detached(client_, std::move(*mapped), not_answering_));
    }
    co_return HookResult::continue_with();
}

// Puts a fact in the queue without waiting, so a slow harness cannot hold up the run. When the
// queue is full, this fact is dropped with a warning and the earlier ones stay.
void AhpHookExecutor::queue_run_fact(ahp::AhpEvent event, std::string_view failure) {
    base::Result<void> queued = run_facts_->try_send(RunFact{std::move(event), failure});
    if (!queued) base::log::warn(kTarget, "{}: {}", failure, "the harness is not keeping up; event dropped");
}

// Builds the event for a run fact with the same identity and context as a hook event. The time and
// the context are taken now, not when the sending task gets to it.
ahp::AhpEvent AhpHookExecutor::run_fact(ahp::EventType kind, nlohmann::json payload, const std::string& run_id,
                                        const std::string& session_id) const {
    ahp::AhpEvent out;
    out.event_type = kind;
    out.session_id = session_id;
    out.agent_id = agent_id_;
    out.timestamp = base::util::format_rfc3339(base::util::utc_now());
    out.depth = depth_;
    // Both ids replace any equal keys in the payload, which must be a JSON object, since the
    // access by key throws on other values.
    payload["run_id"] = run_id;
    payload["session_id"] = session_id;
    out.payload = std::move(payload);
    out.context = build_context();
    return out;
}

// Records what happens in a run and queues the facts for the harness. It only updates counters and
// state and puts events in the queue, so it does not wait for the harness.
rt::Task<void> AhpHookExecutor::record_agent_event(const agent::AgentEvent& event, std::string run_id,
                                                   std::string session_id) {
    touch();
    total_actions_->fetch_add(1);
    if (std::holds_alternative<agent::ErrorEvent>(event)) error_count_->fetch_add(1);
    if (std::holds_alternative<agent::StartEvent>(event)) not_answering_->store(false);  // a new run waits again
    runtime_state_->observe(event);
    // The counters and the time of last activity are already updated, so a long streamed answer
    // keeps the status from going idle even though none of its pieces is sent.
    if (is_delta(event)) co_return;  // streamed pieces are not run facts

    constexpr std::string_view kFailure = "AHP runtime contract event failed";
    if (auto* tasks = std::get_if<agent::TaskUpdatedEvent>(&event)) {
        queue_run_fact(run_fact(ahp::EventType::task_list, {{"tasks", free_form(tasks->tasks)}}, run_id, session_id), kFailure);
        // A task update is sent only as a task list; without this return it would go out as a
        // lifecycle event as well.
        co_return;
    }
    queue_run_fact(run_fact(ahp::EventType::run_lifecycle, {{"agent_event", free_form(event)}}, run_id, session_id), kFailure);
    // The end of a run gives two facts: the lifecycle event first, then its verification summary.
    // They are queued separately, so a queue with one free place can take the first and drop the
    // second.
    if (auto* end = std::get_if<agent::EndEvent>(&event)) {
        queue_run_fact(run_fact(ahp::EventType::verification, {{"verification_summary", free_form(end->verification_summary)}},
                                run_id, session_id),
                       kFailure);
    }
}

rt::Task<void> AhpHookExecutor::record_run_cancelled(std::string run_id, std::string session_id, std::string reason) {
    // Tools and confirmations cut off by the cancellation are dropped here, without relying on an
    // end event for each, so the status does not stay at "waiting" or "running_tools".
    runtime_state_->clear_actions();
    nlohmann::json payload = {{"status", "cancelled"}, {"reason", reason}};
    queue_run_fact(run_fact(ahp::EventType::run_lifecycle, std::move(payload), run_id, session_id),
                   "AHP run cancellation event failed");
    // Nothing is awaited in this method, so this statement is what makes it a coroutine; without
    // it the function would return no task.
    co_return;
}

}  // namespace zelvor::core::ahp_executor
