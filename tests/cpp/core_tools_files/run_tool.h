// Test support for the file tools: runs one call to completion on the runtime.
#pragma once
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/tools/tool.h"

namespace zelvor::core::tools::testing {

// The tool's output for `args` in a workspace at `workspace`. A tool that returns an Error, or a task
// that fails, fails the test and yields an empty failed output.
inline ToolOutput run_tool(const Tool& tool, const nlohmann::json& args, const std::filesystem::path& workspace) {
    const ToolContext context(workspace);
    base::Result<base::Result<ToolOutput>> done = rt::block_on(tool.execute(args, context));
    if (!done) {
        ADD_FAILURE() << "task failed: " << done.error().chain();
        return ToolOutput::error("");
    }
    if (!*done) {
        ADD_FAILURE() << "tool returned an error: " << done->error().chain();
        return ToolOutput::error("");
    }
    return std::move(**done);
}

}  // namespace zelvor::core::tools::testing
