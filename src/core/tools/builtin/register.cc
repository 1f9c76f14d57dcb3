#include "core/tools/builtin/register.h"

#include "core/tools/builtin/batch_tool.h"
#include "core/tools/builtin/generate_object_tool.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"

// Each core tool joins the list as soon as its header is in the tree; the order of the list is fixed.
#if __has_include("core/tools/builtin/read_tool.h")
#include "core/tools/builtin/read_tool.h"
#define ZV_HAVE_READ_TOOL 1
#endif
#if __has_include("core/tools/builtin/write_tool.h")
#include "core/tools/builtin/write_tool.h"
#define ZV_HAVE_WRITE_TOOL 1
#endif
#if __has_include("core/tools/builtin/edit_tool.h")
#include "core/tools/builtin/edit_tool.h"
#define ZV_HAVE_EDIT_TOOL 1
#endif
#if __has_include("core/tools/builtin/patch_tool.h")
#include "core/tools/builtin/patch_tool.h"
#define ZV_HAVE_PATCH_TOOL 1
#endif
#if __has_include("core/tools/builtin/bash_tool.h")
#include "core/tools/builtin/bash_tool.h"
#define ZV_HAVE_BASH_TOOL 1
#endif
#if __has_include("core/tools/builtin/grep_tool.h")
#include "core/tools/builtin/grep_tool.h"
#define ZV_HAVE_GREP_TOOL 1
#endif
#if __has_include("core/tools/builtin/glob_tool.h")
#include "core/tools/builtin/glob_tool.h"
#define ZV_HAVE_GLOB_TOOL 1
#endif
#if __has_include("core/tools/builtin/ls_tool.h")
#include "core/tools/builtin/ls_tool.h"
#define ZV_HAVE_LS_TOOL 1
#endif
#if __has_include("core/tools/builtin/web_fetch_tool.h")
#include "core/tools/builtin/web_fetch_tool.h"
#define ZV_HAVE_WEB_FETCH_TOOL 1
#endif
#if __has_include("core/tools/builtin/web_search_tool.h")
#include "core/tools/builtin/web_search_tool.h"
#define ZV_HAVE_WEB_SEARCH_TOOL 1
#endif
#if __has_include("core/tools/builtin/git_tool.h")
#include "core/tools/builtin/git_tool.h"
#define ZV_HAVE_GIT_TOOL 1
#endif

namespace zelvor::core::tools::builtin {

void register_builtins(ToolRegistry& registry) {
#ifdef ZV_HAVE_READ_TOOL
    registry.register_builtin(make_read_tool());
#endif
#ifdef ZV_HAVE_WRITE_TOOL
    registry.register_builtin(make_write_tool());
#endif
#ifdef ZV_HAVE_EDIT_TOOL
    registry.register_builtin(make_edit_tool());
#endif
#ifdef ZV_HAVE_PATCH_TOOL
    registry.register_builtin(make_patch_tool());
#endif
#ifdef ZV_HAVE_BASH_TOOL
    registry.register_builtin(make_bash_tool());
#endif
#ifdef ZV_HAVE_GREP_TOOL
    registry.register_builtin(make_grep_tool());
#endif
#ifdef ZV_HAVE_GLOB_TOOL
    registry.register_builtin(make_glob_tool());
#endif
#ifdef ZV_HAVE_LS_TOOL
    registry.register_builtin(make_ls_tool());
#endif
#ifdef ZV_HAVE_WEB_FETCH_TOOL
    registry.register_builtin(make_web_fetch_tool());
#endif
#ifdef ZV_HAVE_WEB_SEARCH_TOOL
    registry.register_builtin(make_web_search_tool());
#endif
#ifdef ZV_HAVE_GIT_TOOL
    registry.register_builtin(make_git_tool());
#endif
}

void register_batch(ToolRegistry& registry, const std::shared_ptr<ToolExecutor>& executor) {
    registry.register_builtin(make_batch_tool(executor));
}

void register_generate_object(ToolRegistry& registry, std::shared_ptr<llm::LlmClient> client) {
    registry.register_builtin(make_generate_object_tool(std::move(client)));
}

}  // namespace zelvor::core::tools::builtin
