// core/tools/builtin — the bash tool: one shell command line run in the workspace.
// Owns: running the command (locally, or through the context's BashSandbox), collecting and streaming
//       its output line by line, its time-out.
// Uses: base/process for the child, core/tools (Tool, ToolContext).
//
// A local command runs as "bash -c <command>" in the workspace, with stdin from /dev/null, the host's
// environment plus the context's command_env, in a process group of its own. The time-out bounds the
// whole call, the wait for the exit after the output pipes close included; on time-out, and when the
// call is abandoned (its task cancelled or dropped), the whole group is killed, grandchildren included.
// Processes the command leaves behind in its group end with the call.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>

#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

// Used when the call gives no valid "timeout" (milliseconds).
inline constexpr std::chrono::milliseconds kBashDefaultTimeout{120000};
// Output stops being collected once it holds this many bytes (the line that crosses it is kept);
// reading and streaming go on, so the child never stalls on a full pipe.
inline constexpr std::size_t kBashCollectCap = 102400;
// Working directory handed to a BashSandbox.
inline constexpr const char* kBashSandboxWorkdir = "/workspace";

std::shared_ptr<Tool> make_bash_tool();

}  // namespace zelvor::core::tools::builtin
