// core/tools/builtin — the batch tool: several independent tool calls in one call.
#pragma once
#include <cstddef>
#include <memory>

#include "core/tools/tool.h"

namespace zelvor::core::tools {
class ToolExecutor;
}

namespace zelvor::core::tools::builtin {

// Inner calls running at once within one batch call; the rest wait for a free slot.
inline constexpr std::size_t kMaxConcurrentBatchCalls = 8;

// Each inner call passes the call's ToolCallGate (when the context has one) and then runs through the
// executor, with its workspace-boundary check and snapshot, exactly like a call the model made directly.
std::shared_ptr<Tool> make_batch_tool(std::weak_ptr<ToolExecutor> executor,
                                      std::size_t max_concurrent = kMaxConcurrentBatchCalls);

}  // namespace zelvor::core::tools::builtin
