/*
 * Narrows a tool list by plain substring search in lower-cased conversation text. The text is
 * tested once against each keyword table, the resulting flags are mapped onto tool names to give
 * one keep flag per tool, and the public functions turn those flags into a filtered copy or a
 * subset of a shared list. Flags and tools are matched by position, so both must come from the
 * same list in the same order. No state is held between calls.
 */
#include "core/tools/selection.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/util/unicode.h"

namespace zelvor::core::tools {
namespace {

// Compared with the exact, case-sensitive tool name. A name found neither here nor in the branches
// of kept_for_prompt is kept as well, so taking a name off this list does not by itself hide the
// tool.
constexpr std::array<std::string_view, 12> kAlwaysKept = {
    "read", "write", "edit", "patch", "bash", "grep", "glob", "ls", "task", "parallel_task", "Skill", "search_skills",
};

// Entries in these tables must be lower case, because only the prompt is lowered before the
// search. They match inside longer words too: "search" is also found in "research".
constexpr std::string_view kWebWords[] = {
    "http", "https", "url", "web", "website", "internet", "search", "browse", "latest", "recent", "news",
    "today", "online", "网页", "网站", "联网", "搜索", "检索", "最新", "新闻", "今天",
};
constexpr std::string_view kFetchWords[] = {
    "http", "https", "url", "fetch", "open", "article", "page", "网页", "网站", "文章", "链接", "打开",
};
constexpr std::string_view kGitWords[] = {
    "git", "commit", "branch", "diff", "status", "log", "tag", "release", "push", "pull", "merge", "rebase",
    "github", "提交", "分支", "标签", "发布", "推送",
};
constexpr std::string_view kBatchWords[] = {
    "batch", "parallel", "concurrent", "multiple", "fan out", "批量", "并行", "同时", "多个",
};
constexpr std::string_view kProgramWords[] = {
    "program", "programmatic", "ptc", "repo map", "repository map", "code search", "program_code_search",
    "program_repo_map", "程序", "仓库地图", "代码搜索",
};
constexpr std::string_view kMcpWords[] = {"mcp", "external tool", "external server", "外部工具"};

template <std::size_t N>
bool any_in(std::string_view text, const std::string_view (&words)[N]) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A prompt can ask for one MCP tool by its full name or by any "__"-separated piece of it. For
// "mcp__db__run_query" the pieces are "mcp", "db" and "run_query"; "db" is skipped as shorter than
// three bytes, and "run_query" must appear with its underscore.
bool mcp_tool_wanted(std::string_view lowered_prompt, std::string_view name, bool mcp_group) {
    std::string lowered_name = base::util::to_lower(name);
    if (contains(lowered_prompt, lowered_name)) return true;
    std::string_view rest = lowered_name;
    for (;;) {
        std::size_t cut = rest.find("__");
        // Without a further separator `cut` is npos and the piece is the whole remainder, so the
        // last piece is tested before the loop ends.
        std::string_view piece = rest.substr(0, cut);
        if (piece.size() >= 3 && contains(lowered_prompt, piece)) return true;
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 2);
    }
    // No part of the name was mentioned, so the general MCP words decide, alike for every such
    // tool.
    return mcp_group;
}

// For each tool, whether the prompt's text keeps it.
std::vector<bool> kept_for_prompt(const std::vector<llm::ToolDefinition>& tools, std::string_view prompt) {
    std::vector<bool> out;
    if (tools.empty()) return out;
    out.reserve(tools.size());
    const std::string text = base::util::to_lower(prompt);
    const bool web = any_in(text, kWebWords);
    const bool fetch = any_in(text, kFetchWords);
    const bool git = any_in(text, kGitWords);
    const bool batch = any_in(text, kBatchWords);
    const bool program = any_in(text, kProgramWords);
    const bool mcp = any_in(text, kMcpWords);
    for (const llm::ToolDefinition& tool : tools) {
        const std::string& name = tool.name;
        // Stays true for a name that no branch below knows, so a newly registered tool is offered
        // until a rule is added for it.
        bool keep = true;
        if (std::find(kAlwaysKept.begin(), kAlwaysKept.end(), name) != kAlwaysKept.end()) {
            keep = true;
        } else if (name == "web_search") {
            keep = web;
        } else if (name == "web_fetch") {
            // Web words bring both web tools, fetch words only this one: "open the article" keeps
            // web_fetch and drops web_search.
            keep = web || fetch;
        } else if (name == "git") {
            keep = git;
        } else if (name == "batch") {
            keep = batch;
        } else if (name == "program") {
            keep = program;
        } else if (name.starts_with("mcp__")) {
            keep = mcp_tool_wanted(text, name, mcp);
        }
        out.push_back(keep);
    }
    return out;
}

// The text blocks of the last six messages that are not tool messages, joined with "\n".
std::string recent_text(const std::vector<llm::Message>& messages) {
    // The test keeps the unsigned subtraction from wrapping on short conversations. With 10
    // messages the start is index 4; tool messages count towards the six although they are skipped
    // below.
    std::size_t first = messages.size() > 6 ? messages.size() - 6 : 0;
    std::string joined;
    bool any = false;
    for (std::size_t i = first; i < messages.size(); ++i) {
        const llm::Message& message = messages[i];
        if (message.role == "tool") continue;
        for (const llm::ContentBlock& block : message.content) {
            const auto* text = std::get_if<llm::TextBlock>(&block);
            if (text == nullptr) continue;
            // A flag rather than a test for empty `joined`, so an empty first block still gets its
            // separator.
            if (any) joined.push_back('\n');
            joined += text->text;
            any = true;
        }
    }
    return joined;
}

}  // namespace

std::vector<llm::ToolDefinition> select_tools_for_prompt(const std::vector<llm::ToolDefinition>& tools,
                                                         std::string_view prompt) {
    // Holds exactly one flag per tool, which is what makes keep[i] valid below.
    std::vector<bool> keep = kept_for_prompt(tools, prompt);
    std::vector<llm::ToolDefinition> out;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (keep[i]) out.push_back(tools[i]);
    }
    return out;
}

std::vector<llm::ToolDefinition> select_tools_for_messages(const std::vector<llm::ToolDefinition>& tools,
                                                           const std::vector<llm::Message>& messages) {
    // The joined text is a temporary that lives until the whole call returns, so the view of it
    // stays valid.
    return select_tools_for_prompt(tools, recent_text(messages));
}

llm::ToolList select_tool_list_for_messages(const llm::ToolList& tools, const std::vector<llm::Message>& messages) {
    return tools.subset(kept_for_prompt(tools, recent_text(messages)));
}

}  // namespace zelvor::core::tools
