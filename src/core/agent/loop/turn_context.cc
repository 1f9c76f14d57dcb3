// The turn context of a run, prepared once: pre_prompt hook, taint, harness or provider context,
// memory recall, project hint, assembly and the augmented system prompt.
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/join_set.h"
#include "base/rt/spawn.h"
#include "base/util/utf8.h"
#include "core/agent/loop/agent_loop.h"
#include "core/agent/loop/call_here.h"
#include "core/agent/loop/context_perception.h"
#include "core/context/context_provider.h"
#include "core/memory/agent_memory.h"
#include "core/security/provider.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"

namespace zelvor::core::agent {

using base::Result;
namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "zelvor_code_core::agent::turn_context";

std::string workspace_text(const tools::ToolContext& context) {
    // Payloads are JSON text: bytes that are not UTF-8 become the replacement character.
    return base::util::decode_utf8_lossy(context.workspace.string());
}

}  // namespace

// Returns the prompt to use for the run and the system prompt that goes with it. Every step after
// the hook works on turn_prompt, so a replaced prompt also decides what is tainted, which context
// is found and which memories are recalled.
rt::Task<std::pair<std::string, std::string>> AgentLoop::prepare_turn_context(
    const std::optional<std::string>& session_id, const std::string& base_system_prompt, const std::string& prompt,
    std::uint64_t history_len, const OptionalEventSender& event_tx) {
    const std::string session_text = session_id.value_or(std::string());

    // 1. pre_prompt: a string "prompt" in the continue data replaces the prompt for this run.
    std::string turn_prompt = prompt;
    if (wants_hook(hooks::HookEventType::pre_prompt)) {
        // The hook sees the prompt as the user gave it; turn_prompt is still an equal copy at this
        // point.
        hooks::PrePromptEvent payload{session_text, prompt, base_system_prompt, history_len};
        hooks::HookEvent event(std::move(payload));
        std::optional<hooks::HookResult> result = co_await fire_hook(std::move(event));
        if (result) {
            // Only a Continue that carries data can change the prompt. Any other result, a block
            // included, leaves it as it was and the run goes on.
            if (auto* cont = std::get_if<hooks::HookResult::Continue>(&result->value); cont && cont->data) {
                const nlohmann::json& data = *cont->data;
                if (data.is_object()) {
                    auto it = data.find("prompt");
                    // A "prompt" of another JSON type is ignored, because get<std::string>() would
                    // throw on it.
                    if (it != data.end() && it->is_string()) turn_prompt = it->get<std::string>();
                }
            }
        }
    }

    // 2. taint
    if (config.security_provider) config.security_provider->taint_input(turn_prompt);

    // 3. harness or provider context
    std::vector<context::ContextResult> results = co_await resolve_prompt_context(session_id, turn_prompt, event_tx);

    // 4. memory
    if (config.memory) {
        // Asks for up to five items that resemble the prompt, after any replacement by the hook.
        Result<std::vector<memory::MemoryItem>> recalled = co_await config.memory->recall_similar(turn_prompt, 5);
        if (!recalled) {
            // Memory only adds to the context, so a failed recall is logged and the turn is
            // prepared without it.
            log::warn(kTarget, "Failed to recall memory context", {{"error", recalled.error().message()}});
        } else if (!recalled->empty()) {
            // The items are announced one by one, followed by a summary with their number. Both
            // must come before the move below, which hands the items over to the context result.
            for (const auto& item : *recalled) {
                AgentEvent event = MemoryRecalledEvent{item.id, item.content, item.relevance_score()};
                co_await send_event(event_tx, std::move(event));
            }
            AgentEvent searched = MemoriesSearchedEvent{turn_prompt, {}, recalled->size()};
            co_await send_event(event_tx, std::move(searched));
            // Memories become one more context result behind those of the harness or the
            // providers, so they go through the same assembly and limits.
            results.push_back(memory::memory_items_to_context_result("memory", std::move(*recalled)));
        }
    }

    // 5. assembly, 6. announcement, 7. augmented system prompt
    context::ContextAssembly assembly = assemble_context_results(std::move(results));
    // The assembly is needed for the prompt in any case; the listener decides only whether it is
    // logged and announced.
    if (event_tx) {
        log::info(kTarget, "Context resolution completed",
                  {{"context_items", static_cast<std::uint64_t>(assembly.items.size())},
                   {"context_tokens", assembly.total_tokens},
                   {"context_truncated", assembly.truncated}});
        AgentEvent resolved = ContextResolvedEvent{assembly.items.size(), assembly.total_tokens};
        co_await send_event(event_tx, std::move(resolved));
    }
    std::string system_prompt = build_augmented_system_prompt_with_base(base_system_prompt, assembly);
    co_return std::make_pair(std::move(turn_prompt), std::move(system_prompt));
}

// Finds the context for a prompt in up to three stages: ask the harness for an intent, fall back
// to local detection, then let the harness block or replace the context. Each way out that is
// neither blocked nor replaced ends in resolve_context.
rt::Task<std::vector<context::ContextResult>> AgentLoop::resolve_prompt_context(
    const std::optional<std::string>& session_id, const std::string& prompt, const OptionalEventSender& event_tx) {
    // Without a provider the method ends before either hook is fired, so a harness can inject
    // context only when at least one provider is configured.
    if (config.context_providers.empty()) co_return std::vector<context::ContextResult>{};
    if (event_tx) {
        std::vector<std::string> names;
        for (const auto& provider : config.context_providers) names.push_back(provider->name());
        AgentEvent resolving = ContextResolvingEvent{std::move(names)};
        co_await send_event(event_tx, std::move(resolving));
    }
    const std::string workspace = workspace_text(tool_context);
    const std::string session_text = session_id.value_or(std::string());

    // Intent from the harness, if it answers intent_detection with one.
    std::optional<IntentDetectionResult> harness_intent;
    if (wants_hook(hooks::HookEventType::intent_detection)) {
        hooks::IntentDetectionEvent payload{session_text, prompt, workspace, detect_language_hint(prompt)};
        hooks::HookEvent event(std::move(payload));
        std::optional<hooks::HookResult> result = co_await fire_hook(std::move(event));
        // A block here refuses only the detection by the harness. harness_intent stays empty, so
        // local detection runs below and context may still be added.
        if (result && result->is_block()) {
            log::info(kTarget, "AHP harness blocked intent detection");
        } else if (result) {
            if (auto* cont = std::get_if<hooks::HookResult::Continue>(&result->value); cont && cont->data) {
                // Data that cannot be read as an intent is treated like no answer at all, and
                // local detection takes over.
                Result<IntentDetectionResult> read = IntentDetectionResult::from_value(*cont->data);
                if (read) harness_intent = std::move(read).value();
            }
        }
    }

    std::optional<hooks::PreContextPerceptionEvent> perception;
    if (harness_intent) {
        log::info(kTarget, "Intent detected from AHP harness",
                  {{"intent", harness_intent->detected_intent},
                   {"confidence", static_cast<double>(harness_intent->confidence)}});
        // The intent is moved from here, so it must be logged before this call.
        perception = build_pre_context_perception_from_intent(std::move(*harness_intent), prompt, session_text,
                                                              workspace);
    } else {
        log::debug(kTarget, "No intent from harness, using local keyword detection");
        perception = detect_local_context_perception_intent(prompt, session_text, workspace);
    }
    // A prompt without a perception intent still gets its context from the providers; it only
    // skips the pre_context_perception hook.
    if (!perception) co_return co_await resolve_context(prompt, session_id);

    log::info(kTarget, "Context perception intent detected, firing AHP hook",
              {{"intent", perception->intent}, {"target_type", perception->target_type}});
    if (wants_hook(hooks::HookEventType::pre_context_perception)) {
        hooks::HookEvent event(*perception);
        std::optional<hooks::HookResult> result = co_await fire_hook(std::move(event));
        if (result && result->is_block()) {
            log::info(kTarget, "AHP harness blocked context injection");
            // The empty list keeps provider context out. The caller may still add recalled
            // memories and the project hint, which do not pass through this method.
            co_return std::vector<context::ContextResult>{};
        }
        if (result) {
            if (auto* cont = std::get_if<hooks::HookResult::Continue>(&result->value); cont && cont->data) {
                Result<InjectedContext> injected = InjectedContext::from_value(*cont->data);
                // Readable injected context takes the place of the providers, which are then not
                // queried at all.
                if (injected) {
                    log::info(kTarget, "Using injected context from AHP harness",
                              {{"facts", static_cast<std::uint64_t>(injected->facts.size())}});
                    co_return injected_context_to_results(std::move(injected).value());
                }
                log::warn(kTarget, "Failed to parse injected context, falling back to providers");
            }
        }
    }
    // Reached when the hook is not wanted, gives no result, continues without data, or returns
    // data that cannot be read as injected context. In all these cases the providers decide.
    co_return co_await resolve_context(prompt, session_id);
}

// Queries the providers side by side and gathers the non-empty results in the order of the
// configuration, whatever order they finish in. A provider that fails costs only its own result.
rt::Task<std::vector<context::ContextResult>> AgentLoop::resolve_context(const std::string& prompt,
                                                                         const std::optional<std::string>& session_id) {
    std::vector<context::ContextResult> results;
    if (config.context_providers.empty()) co_return results;
    const context::ContextQuery query = context::ContextQuery(prompt).with_session_id(session_id.value_or(std::string()));
    // All at once, read back in provider order: the first here, the others spawned.
    std::vector<rt::JoinHandle<Result<context::ContextResult>>> others;
    // The early return above guarantees at least one provider. With none, the unsigned subtraction
    // would wrap round to a huge size.
    others.reserve(config.context_providers.size() - 1);
    // Starts at 1, so others[i - 1] belongs to provider i. With three providers, others[0] is
    // provider 1 and others[1] is provider 2.
    for (std::size_t i = 1; i < config.context_providers.size(); ++i) {
        auto task = config.context_providers[i]->query(query);
        others.push_back(rt::spawn(std::move(task)));
    }
    for (std::size_t i = 0; i < config.context_providers.size(); ++i) {
        // Two results are nested: the outer one tells whether the task itself came through, the
        // inner one is the provider's answer. The initial error is a placeholder that both
        // branches below overwrite.
        Result<Result<context::ContextResult>> joined = base::Error("unreachable");
        if (i == 0) {
            // Provider 0 runs within this coroutine, after the others have been spawned, so a
            // single provider needs no extra task.
            auto first = call_here(config.context_providers[0]->query(query));
            joined = co_await std::move(first);
        } else {
            joined = co_await others[i - 1].join();
        }
        // The outer result must be tested first, because the inner one exists only if the outer
        // succeeded. The same order picks the message to log.
        if (!joined || !*joined) {
            std::string error = !joined ? joined.error().message() : joined->error().message();
            log::warn(kTarget, "Context provider '{}' failed: {}", config.context_providers[i]->name(), error);
            continue;
        }
        context::ContextResult result = std::move(*joined).value();
        // An empty result has nothing to assemble and would only add an entry without items.
        if (result.items.empty()) continue;
        results.push_back(std::move(result));
    }
    co_return results;
}

// Adds the project hint behind the other results, then lets the assembler reduce everything to its
// limits. The list is taken by value because the hint is appended to it.
context::ContextAssembly AgentLoop::assemble_context_results(std::vector<context::ContextResult> all) const {
    // Guidelines set in the prompt slots take the place of the automatic hint.
    if (!config.prompt_slots.guidelines) {
        std::string hint = detect_project_hint(tool_context.workspace);
        if (!hint.empty()) {
            // Counted before the text is moved into the item below, when hint can no longer be
            // relied on.
            const std::uint64_t tokens = context::estimate_tokens(hint);
            context::ContextItem item =
                context::ContextItem("project_hint", context::ContextType::resource, std::move(hint))
                    .with_source("zelvor://project-hint")
                    .with_provenance("workspace_marker")
                    .with_priority(0.65f)
                    .with_trust(0.8f)
                    .with_freshness(1.0f);
            item.relevance = 0.9f;
            item.token_count = tokens;
            context::ContextResult result("project_hint");
            result.add_item(std::move(item));
            all.push_back(std::move(result));
        }
    }
    context::ContextAssembler assembler{6, 2500, 12, 4000};
    return assembler.assemble(all);
}

// Joins up to three parts with blank lines: the base prompt, the MCP section and the context as
// XML. Each optional part is left out completely when it does not apply.
std::string AgentLoop::build_augmented_system_prompt_with_base(const std::string& base,
                                                               const context::ContextAssembly& assembly) const {
    // The tests run left to right, so a loop without an executor or a registry simply counts as
    // having no MCP tools.
    const bool mcp =
        tool_executor && tool_executor->registry() && tool_executor->registry()->has_name_starting_with("mcp__");
    std::string head = base;
    if (mcp) {
        // The separator is added only after existing text. An empty base gives a prompt that
        // starts with the MCP section itself, not with blank lines.
        if (!head.empty()) head += "\n\n";
        head += kMcpSection;
    }
    // Without items the prompt ends here, so the model sees no XML block with nothing in it.
    if (assembly.items.empty()) return head;
    return fmt::format("{}\n\n{}", head, assembly.to_xml());
}

}  // namespace zelvor::core::agent
