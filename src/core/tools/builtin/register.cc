/*
 * Builds the builtin tools through their factories and files them in the registry the caller
 * passes in. The basic set needs nothing but that registry, while the batch, program and
 * object-generation tools also take an executor or a model client, so each has a separate call to
 * be made once that object exists. No state is kept here.
 */
#include "core/tools/builtin/register.h"

#include "core/tools/builtin/bash_tool.h"
#include "core/tools/builtin/batch_tool.h"
#include "core/tools/builtin/edit_tool.h"
#include "core/tools/builtin/generate_object_tool.h"
#include "core/tools/builtin/git_tool.h"
#include "core/tools/builtin/glob_tool.h"
#include "core/tools/builtin/grep_tool.h"
#include "core/tools/builtin/ls_tool.h"
#include "core/tools/builtin/patch_tool.h"
#include "core/tools/builtin/program_tool.h"
#include "core/tools/builtin/read_tool.h"
#include "core/tools/builtin/web_fetch_tool.h"
#include "core/tools/builtin/web_search_tool.h"
#include "core/tools/builtin/write_tool.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"

namespace zelvor::core::tools::builtin {

void register_builtins(ToolRegistry& registry) {
    registry.register_builtin(make_read_tool());
    registry.register_builtin(make_write_tool());
    registry.register_builtin(make_edit_tool());
    registry.register_builtin(make_patch_tool());
    registry.register_builtin(make_bash_tool());
    registry.register_builtin(make_grep_tool());
    registry.register_builtin(make_glob_tool());
    registry.register_builtin(make_ls_tool());
    registry.register_builtin(make_web_fetch_tool());
    registry.register_builtin(make_web_search_tool());
    registry.register_builtin(make_git_tool());
}

// The executor must already exist when this is called, because the tool is built around it.
void register_batch(ToolRegistry& registry, const std::shared_ptr<ToolExecutor>& executor) {
    registry.register_builtin(make_batch_tool(executor));
}

void register_program_with_catalog(ToolRegistry& registry, const std::shared_ptr<ToolExecutor>& executor) {
    register_program(registry, executor);
}

void register_generate_object(ToolRegistry& registry, std::shared_ptr<llm::LlmClient> client) {
    // The by-value pointer is moved on, so handing it over costs no extra reference count.
    registry.register_builtin(make_generate_object_tool(std::move(client)));
}

}  // namespace zelvor::core::tools::builtin
