/*
 * Implements the chained setters of SessionOptions. Each can be called only on an rvalue, changes
 * that record and moves it into the return value, so a named record has to go through std::move
 * and be assigned back. Steps that load skills or open a store report failure as a logged warning
 * and the chain goes on. Where two setters write the same field the later call wins, so their
 * order matters for the skill registry, the session store and the permission checker.
 */
#include "core/session/options.h"

#include <algorithm>

#include "base/log/log.h"
#include "core/security/provider.h"
#include "core/session/blocking.h"
#include "core/skills/registry.h"
#include "core/store/session_store.h"

namespace zelvor::core::session {

namespace {
constexpr std::string_view kOptionsLog = "zelvor_code_core::session::options";
}

SessionOptions SessionOptions::with_agent_dir(std::filesystem::path dir) && {
    agent_dirs.push_back(std::move(dir));
    return std::move(*this);
}

SessionOptions SessionOptions::with_skills_from_dir(std::filesystem::path dir) && {
    // Naming the shared_ptr type gives both arms of the conditional the same type.
    auto registry = skill_registry ? skill_registry : std::shared_ptr<skills::SkillRegistry>(skills::SkillRegistry::create());
    if (auto loaded = registry->load_from_dir(dir); !loaded) {
        base::log::warn(kOptionsLog, "Failed to load skills from directory — continuing without them",
                        {{"dir", dir.string()}, {"error", loaded.error().chain()}});
    }
    skill_registry = std::move(registry);
    return std::move(*this);
}

SessionOptions SessionOptions::with_file_session_store(std::filesystem::path dir) && {
    // Tested before the store is opened, so nothing is touched on disk without a runtime. On this
    // exit and the next, a store set earlier in the chain stays in place.
    if (!runtime_available()) {
        base::log::warn(kOptionsLog, "No async runtime available for file session store — persistence disabled");
        return std::move(*this);
    }
    auto opened = store::FileSessionStore::open(dir);
    if (!opened) {
        base::log::warn(kOptionsLog, "Failed to create file session store: {}", opened.error().chain());
        return std::move(*this);
    }
    session_store = std::move(opened).value();
    return std::move(*this);
}

SessionOptions SessionOptions::with_session_store(std::shared_ptr<store::SessionStore> store) && {
    session_store = std::move(store);
    return std::move(*this);
}

SessionOptions SessionOptions::with_queue_config(queue::SessionQueueConfig config) && {
    queue_config = std::move(config);
    return std::move(*this);
}

SessionOptions SessionOptions::with_prompt_slots(context::SystemPromptSlots slots) && {
    prompt_slots = std::move(slots);
    return std::move(*this);
}

SessionOptions SessionOptions::with_worker_agent(subagent::WorkerAgentSpec spec) && {
    worker_agents.push_back(std::move(spec));
    return std::move(*this);
}

SessionOptions SessionOptions::with_hook_executor(std::shared_ptr<hooks::HookExecutor> executor) && {
    hook_executor = std::move(executor);
    return std::move(*this);
}

// To have both kinds of skills, call this before with_skills_from_dir; in the other order the
// registry with the loaded skills is replaced.
SessionOptions SessionOptions::with_builtin_skills() && {
    skill_registry = std::shared_ptr<skills::SkillRegistry>(skills::SkillRegistry::with_builtins());
    return std::move(*this);
}

SessionOptions SessionOptions::with_skill_registry(std::shared_ptr<skills::SkillRegistry> registry) && {
    skill_registry = std::move(registry);
    return std::move(*this);
}

SessionOptions SessionOptions::with_default_security() && {
    security_provider = security::DefaultSecurityProvider::with_config(security::DefaultSecurityConfig{});
    return std::move(*this);
}

SessionOptions SessionOptions::with_permission_policy(permissions::PermissionPolicy policy) && {
    // The checker's copy has to be made before the next line moves the policy away. The two are
    // separate afterwards: a later change to permission_policy does not reach the checker.
    permission_checker = std::make_shared<permissions::PermissionPolicy>(policy);
    permission_policy = std::move(policy);
    return std::move(*this);
}

SessionOptions SessionOptions::with_permission_checker(std::shared_ptr<permissions::PermissionChecker> checker) && {
    permission_checker = std::move(checker);
    return std::move(*this);
}

SessionOptions SessionOptions::with_confirmation_policy(confirmation::ConfirmationPolicy policy) && {
    confirmation_policy = std::move(policy);
    return std::move(*this);
}

// For example 1.7 is stored as 1.0, -0.2 and NaN as 0.0, and 0.8 unchanged.
SessionOptions SessionOptions::with_auto_compact_threshold(float threshold) && {
    // NaN compares false both ways; treat it as the lower bound rather than storing it.
    auto_compact_threshold = threshold >= 0.0f ? std::min(threshold, 1.0f) : 0.0f;
    return std::move(*this);
}

}  // namespace zelvor::core::session
