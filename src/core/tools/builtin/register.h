// core/tools/builtin — filing the builtin tools into a registry.
#pragma once
#include <memory>

namespace zelvor::core::llm {
class LlmClient;
}

namespace zelvor::core::tools {
class ToolRegistry;
class ToolExecutor;
}  // namespace zelvor::core::tools

namespace zelvor::core::tools::builtin {

// Registers as builtins, in this order: read, write, edit, patch, bash, grep, glob, ls, web_fetch,
// web_search, git.
void register_builtins(ToolRegistry& registry);

// Registers batch, which runs its inner calls through `executor` (a weak handle: the executor owns the
// registry that owns the tool).
void register_batch(ToolRegistry& registry, const std::shared_ptr<ToolExecutor>& executor);

// Registers program, whose scripts' tool calls run through `executor`, with the program templates.
void register_program_with_catalog(ToolRegistry& registry, const std::shared_ptr<ToolExecutor>& executor);

// Registers generate_object over the session's model client, so no dynamic tool can take its name.
void register_generate_object(ToolRegistry& registry, std::shared_ptr<llm::LlmClient> client);

}  // namespace zelvor::core::tools::builtin
