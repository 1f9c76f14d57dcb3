/*
 * Puts a parent's permission rules above a child's, relays the child's events and drives the
 * child's loop. A caller fills the child's configuration, wraps its checker with
 * apply_permission_ceiling, starts ChildEvents, passes the taken sender to run_child and awaits
 * finish after the run. At each permission check the ceiling asks both checkers and lets combine
 * merge their answers.
 */
#include "core/delegation/child_run.h"

#include "core/agent/events.h"

namespace zelvor::core::delegation {

using base::Result;
using permissions::PermissionDecision;

namespace {

// A checker's answer, judging paths where they lead in `workspace` (as text when it is empty); a
// missing checker asks.
PermissionDecision decision_of(const permissions::PermissionChecker* checker, const std::filesystem::path& workspace,
                               std::string_view tool_name, const nlohmann::json& args) {
    if (checker == nullptr) return PermissionDecision::ask;
    return workspace.empty() ? checker->check(tool_name, args) : checker->check_in(workspace, tool_name, args);
}

}  // namespace

PermissionDecision PermissionCeiling::parent_decision(const std::filesystem::path& workspace, std::string_view tool_name,
                                                      const nlohmann::json& args) const {
    return decision_of(parent_.get(), workspace, tool_name, args);
}

PermissionDecision PermissionCeiling::child_decision(const std::filesystem::path& workspace, std::string_view tool_name,
                                                     const nlohmann::json& args) const {
    return decision_of(child_.get(), workspace, tool_name, args);
}

// The stricter answer wins. A parent's ask over a child's allow gives ask, a parent's ask over a
// child's deny gives deny, and a parent that neither denies nor asks leaves the child's answer as
// it is.
PermissionDecision PermissionCeiling::combine(PermissionDecision parent, PermissionDecision child) {
    if (parent == PermissionDecision::deny) return PermissionDecision::deny;
    if (parent == PermissionDecision::ask && child != PermissionDecision::deny) return PermissionDecision::ask;
    return child;
}

PermissionDecision PermissionCeiling::check(std::string_view tool_name, const nlohmann::json& args) const {
    return combine(parent_decision({}, tool_name, args), child_decision({}, tool_name, args));
}

PermissionDecision PermissionCeiling::check_in(const std::filesystem::path& workspace, std::string_view tool_name,
                                               const nlohmann::json& args) const {
    return combine(parent_decision(workspace, tool_name, args), child_decision(workspace, tool_name, args));
}

std::optional<confirmation::ConfirmationProvider*> PermissionCeiling::ask_provider(
    const std::filesystem::path& workspace, std::string_view tool_name, const nlohmann::json& args) const {
    // The optional may hold a null pointer, which differs from nullopt: null means the parent asks
    // but has no provider to answer, nullopt that the parent is not the one asking. The pointer
    // does not own the provider, which parent_confirmation_ keeps alive.
    if (parent_decision(workspace, tool_name, args) == PermissionDecision::ask) return parent_confirmation_.get();
    return std::nullopt;  // the child's own ask: its own provider answers
}

void apply_permission_ceiling(agent::AgentConfig& config, std::shared_ptr<permissions::PermissionChecker> parent,
                              std::shared_ptr<confirmation::ConfirmationProvider> parent_confirmation) {
    // The present checker moves into the ceiling as its child side, and the ceiling takes its
    // slot. Assigning permission_checker after this would drop the parent's rules.
    config.permission_checker = std::make_shared<PermissionCeiling>(std::move(parent), std::move(parent_confirmation),
                                                                    std::move(config.permission_checker));
}

std::shared_ptr<llm::LlmClient> child_model(const ChildRunHost& host, const std::shared_ptr<llm::LlmClient>& registered) {
    if (host.model) {
        if (std::shared_ptr<llm::LlmClient> current = host.model()) return current;
    }
    return registered;
}

namespace {

constexpr std::size_t kChildEventCapacity = 100;

// Everything is taken by value, since this coroutine runs on after ChildEvents::start has returned
// and references to its arguments would dangle.
rt::Task<void> carry_child_events(rt::Receiver<agent::AgentEvent> child, std::shared_ptr<tools::AgentEventSender> to,
                                  std::string task_id, std::string session_id) {
    while (std::optional<agent::AgentEvent> event = co_await child.recv()) {
        agent::SubagentProgressEvent progress;
        progress.task_id = task_id;
        progress.session_id = session_id;
        progress.status = std::string(agent::event_type_name(*event));
        // The event is written as text and parsed back, so write_event has to give valid JSON;
        // parse throws on anything else.
        progress.metadata = nlohmann::json::parse(agent::write_event(*event));
        agent::AgentEvent carried = std::move(progress);
        co_await tools::report(*to, std::move(carried));
    }
}

}  // namespace

ChildEvents ChildEvents::start(std::shared_ptr<tools::AgentEventSender> report_to, std::string task_id,
                               std::string session_id) {
    ChildEvents events;
    // Both members stay empty here, so take_sender gives an empty sender and finish has nothing to
    // wait for.
    if (!report_to) return events;
    auto [sender, receiver] = rt::channel<agent::AgentEvent>(kChildEventCapacity);
    events.sender_.emplace(std::move(sender));
    auto carrying = carry_child_events(std::move(receiver), std::move(report_to), std::move(task_id),
                                       std::move(session_id));
    events.carrier_.emplace(rt::spawn(std::move(carrying)));
    return events;
}

rt::Task<void> ChildEvents::finish() {
    // Drops a sender nobody took before joining. While a sending end is open the carrier keeps
    // waiting in recv, so the join below would not return.
    sender_.reset();
    if (carrier_) (void)co_await carrier_->join();
    carrier_.reset();
}

// The host and the loop are held by reference, so the caller must keep both alive until the
// awaited run ends.
rt::Task<Result<agent::AgentResult>> run_child(const ChildRunHost& host, agent::AgentLoop& loop, std::string prompt,
                                               agent::OptionalEventSender event_tx, std::string session_id) {
    loop.tool_turn_runner = host.tool_turn_runner;
    // The child's calls made through batch or program meet the child's own rules, not the gate of the
    // call that started the child.
    loop.tool_context.call_gate.reset();
    // A hook executor already in the configuration wins; the host is asked only when there is
    // none.
    if (!loop.config.hook_executor && host.hooks) loop.config.hook_executor = host.hooks();
    // The entry is not given session_id; the callers have already put the same id into
    // loop.tool_context.
    if (host.entry) co_return co_await host.entry(loop, std::move(prompt), std::move(event_tx));
    static const std::vector<llm::Message> kNoHistory;
    co_return co_await loop.execute_loop(kNoHistory, std::move(prompt), std::move(session_id), std::move(event_tx),
                                         rt::CancellationToken(), std::nullopt, true);
}

}  // namespace zelvor::core::delegation
