#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tools/selection.h"

namespace zelvor::core::tools {
namespace {

using Names = std::vector<std::string>;

std::vector<llm::ToolDefinition> defs(const Names& names) {
    std::vector<llm::ToolDefinition> out;
    for (const auto& n : names) out.push_back(llm::ToolDefinition{n, "d", nlohmann::json::object()});
    return out;
}

Names names(const std::vector<llm::ToolDefinition>& tools) {
    Names out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
}

const Names kAll = {"read", "web_search", "web_fetch", "git", "batch", "program", "mcp__github__create_issue",
                    "mcp__ab__cd", "generate_object", "Web_Search", "task", "my_tool"};
const Names kUngated = {"read", "generate_object", "Web_Search", "task", "my_tool"};

Names with(Names extra) {
    Names out;
    for (const auto& n : kAll) {
        bool ungated = std::find(kUngated.begin(), kUngated.end(), n) != kUngated.end();
        bool wanted = std::find(extra.begin(), extra.end(), n) != extra.end();
        if (ungated || wanted) out.push_back(n);
    }
    return out;
}

TEST(SelectTools, KeywordGroupsTable) {
    struct Case {
        const char* prompt;
        Names offered;  // besides the ungated tools
    };
    const Case cases[] = {
        {"", {}},
        {"fix the failing test", {}},
        {"see https://example.com", {"web_search", "web_fetch"}},
        {"PLEASE OPEN THE PAGE", {"web_fetch"}},
        {"有什么新闻", {"web_search", "web_fetch"}},
        {"write a blog post", {"git"}},  // "log" inside a word counts
        {"run these in parallel", {"batch"}},
        {"build a repo map", {"program"}},
        {"use the MCP server", {"mcp__github__create_issue", "mcp__ab__cd"}},
        {"file it on GitHub", {"git", "mcp__github__create_issue"}},
        {"create_issue for this", {"mcp__github__create_issue"}},
        // Pieces shorter than 3 bytes are never tried on their own.
        {"ab cd", {}},
        {"call mcp__ab__cd now", {"mcp__github__create_issue", "mcp__ab__cd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        EXPECT_EQ(names(select_tools_for_prompt(defs(kAll), c.prompt)), with(c.offered));
    }
    EXPECT_TRUE(select_tools_for_prompt({}, "https://x").empty());
}

llm::Message message(std::string role, std::string text) {
    llm::Message m;
    m.role = std::move(role);
    m.content.push_back(llm::TextBlock{std::move(text)});
    return m;
}

TEST(SelectTools, ReadsTheLastSixNonToolMessages) {
    std::vector<llm::Message> history;
    history.push_back(message("user", "check the git log"));  // seventh from the end: never read
    history.push_back(message("tool", "https://example.com"));  // role tool: skipped
    for (int i = 0; i < 4; ++i) history.push_back(message("assistant", "working"));
    llm::Message last = message("user", "now");
    last.content.push_back(llm::ToolUseBlock{"id", "batch", nlohmann::json::object()});  // not text
    last.content.push_back(llm::TextBlock{"in parallel"});
    history.push_back(last);
    EXPECT_EQ(names(select_tools_for_messages(defs(kAll), history)), with({"batch"}));

    // Texts are joined with a line feed, so words do not run together across blocks.
    std::vector<llm::Message> split = {message("user", "bat"), message("user", "ch")};
    EXPECT_EQ(names(select_tools_for_messages(defs(kAll), split)), with({}));
}

// The shared-list form offers exactly what the copying form offers, shares the list when nothing is
// left out, and cuts each distinct subset of one list once.
TEST(SelectTools, SharedListGivesTheSameToolsAndReusesSubsets) {
    const llm::ToolList all(defs(kAll));
    const char* prompts[] = {"fix the failing test", "see https://example.com", "run these in parallel",
                             "use the MCP server", "file it on GitHub", ""};
    for (const char* prompt : prompts) {
        SCOPED_TRACE(prompt);
        std::vector<llm::Message> history = {message("user", prompt)};
        llm::ToolList first = select_tool_list_for_messages(all, history);
        EXPECT_EQ(names(first), names(select_tools_for_messages(defs(kAll), history)));
        llm::ToolList again = select_tool_list_for_messages(all, history);
        EXPECT_EQ(&first.get(), &again.get());
    }
    // Every tool kept: the list itself, not a copy.
    const llm::ToolList ungated(defs(kUngated));
    EXPECT_EQ(&select_tool_list_for_messages(ungated, {message("user", "hi")}).get(), &ungated.get());
    // Different selections never share a subset.
    llm::ToolList web = select_tool_list_for_messages(all, {message("user", "https://x")});
    llm::ToolList git = select_tool_list_for_messages(all, {message("user", "git")});
    EXPECT_NE(names(web), names(git));
    EXPECT_TRUE(select_tool_list_for_messages(llm::ToolList(), {message("user", "https://x")}).empty());
}

// A provider's form of a list is made once per list and maker and kept with the list: a subset
// (another list) has its own, and so has another maker of the same list.
std::atomic<int> g_texts_made{0};
std::string names_text(const std::vector<llm::ToolDefinition>& tools) {
    ++g_texts_made;
    std::string out;
    for (const auto& tool : tools) out += tool.name + ";";
    return out;
}
std::string count_text(const std::vector<llm::ToolDefinition>& tools) {
    ++g_texts_made;
    return std::to_string(tools.size());
}

TEST(SelectTools, AListKeepsEachFormOfItselfOnce) {
    g_texts_made = 0;
    const llm::ToolList all(defs(kAll));
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<const std::string>> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = all.text(&names_text); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& text : seen) EXPECT_EQ(text.get(), seen[0].get());  // everyone got the one kept
    EXPECT_EQ(*seen[0], "read;web_search;web_fetch;git;batch;program;mcp__github__create_issue;mcp__ab__cd;"
                        "generate_object;Web_Search;task;my_tool;");
    const int made = g_texts_made.load();
    EXPECT_GE(made, 1);  // racing first callers may each make one; one is kept

    const llm::ToolList copy = all;  // copies share the list and what is kept with it
    EXPECT_EQ(copy.text(&names_text).get(), seen[0].get());
    EXPECT_EQ(*all.text(&count_text), "12");
    llm::ToolList web = select_tool_list_for_messages(all, {message("user", "https://x")});
    llm::ToolList git = select_tool_list_for_messages(all, {message("user", "git")});
    EXPECT_EQ(*web.text(&names_text), "read;web_search;web_fetch;generate_object;Web_Search;task;my_tool;");
    EXPECT_EQ(*git.text(&names_text), "read;git;generate_object;Web_Search;task;my_tool;");
    EXPECT_EQ(g_texts_made.load(), made + 3);
    EXPECT_EQ(all.text(&names_text).get(), seen[0].get());
    EXPECT_EQ(*llm::ToolList().text(&names_text), "");
}

}  // namespace
}  // namespace zelvor::core::tools
