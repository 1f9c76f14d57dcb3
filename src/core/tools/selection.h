// core/tools — keyword-gated narrowing of the tool list offered to the model.
// Leaves out web_search, web_fetch, git, batch, program and MCP tools ("mcp__...") unless the recent
// conversation text gives a reason to offer them; every other tool is always offered.
// Uses: base/util (lower-casing), core/llm (ToolDefinition, Message).
#pragma once
#include <string_view>
#include <vector>

#include "core/llm/tool_list.h"
#include "core/llm/types.h"

namespace zelvor::core::tools {

// A subsequence of `tools`, in their order.
std::vector<llm::ToolDefinition> select_tools_for_prompt(const std::vector<llm::ToolDefinition>& tools,
                                                         std::string_view prompt);

// The same, on the text blocks of the last six messages (oldest first) that are not tool messages,
// joined with "\n".
std::vector<llm::ToolDefinition> select_tools_for_messages(const std::vector<llm::ToolDefinition>& tools,
                                                           const std::vector<llm::Message>& messages);

// select_tools_for_messages on a shared list: the list itself when every tool is kept, else the
// subset shared by every call making the same selection from that list.
llm::ToolList select_tool_list_for_messages(const llm::ToolList& tools, const std::vector<llm::Message>& messages);

}  // namespace zelvor::core::tools
