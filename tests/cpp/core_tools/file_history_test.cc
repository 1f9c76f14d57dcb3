/*
 * Checks the snapshot history kept for changed files, and the function that picks the file path
 * out of a tool's arguments. The history tests save snapshots into a FileHistory of small capacity
 * and compare what is left, reduced to version and size. Capacity is shared by all paths, while
 * version numbers run separately for each path and outlive the snapshots they numbered.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tools/file_history.h"

namespace zelvor::core::tools {
namespace {

using nlohmann::json_literals::operator""_json;

// (version, size) of each held snapshot of `path`, oldest first.
std::vector<std::pair<std::uint64_t, std::uint64_t>> held(const FileHistory& h, const std::string& path) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    // Content and tool name are left out so that a whole history compares in one expectation.
    for (const auto& v : h.list_versions(path)) out.emplace_back(v.version, v.size);
    return out;
}

using Held = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(FileHistory, VersionsCountUpPerPath) {
    FileHistory h(10);
    EXPECT_TRUE(h.list_versions("a.txt").empty());
    EXPECT_EQ(h.save_snapshot("a.txt", "", "write"), 0u);
    EXPECT_EQ(h.save_snapshot("a.txt", "12", "edit"), 1u);
    EXPECT_EQ(h.save_snapshot("/abs/a.txt", "123", "patch"), 0u);  // another spelling, another key
    EXPECT_EQ(held(h, "a.txt"), (Held{{0, 0}, {1, 2}}));
    auto listed = h.list_versions("a.txt");
    EXPECT_EQ(listed[0].tool_name, "write");
    EXPECT_EQ(listed[1].tool_name, "edit");
    EXPECT_EQ(listed[1].path, "a.txt");
    // Less-or-equal, since two saves may fall into the same clock tick.
    EXPECT_LE(listed[0].timestamp, listed[1].timestamp);
}

TEST(FileHistory, EvictsExactlyTheOldestSnapshotOverAllPaths) {
    FileHistory h(3);
    h.save_snapshot("a", "a0", "write");
    h.save_snapshot("b", "b00", "write");
    h.save_snapshot("a", "a1xx", "write");
    // Full: the fourth save drops a's first snapshot, nothing else.
    h.save_snapshot("b", "b1xxx", "write");
    // Version 1 keeps its number when version 0 goes; its size is the 4 bytes of "a1xx".
    EXPECT_EQ(held(h, "a"), (Held{{1, 4}}));
    EXPECT_EQ(held(h, "b"), (Held{{0, 3}, {1, 5}}));
    // Then b's first, then a's last: the newest snapshots always stay.
    h.save_snapshot("c", "c", "write");
    EXPECT_EQ(held(h, "b"), (Held{{1, 5}}));
    h.save_snapshot("c", "cc", "write");
    // With a's last snapshot gone the path lists nothing, although b and c still fill the three
    // places.
    EXPECT_TRUE(h.list_versions("a").empty());
    EXPECT_EQ(held(h, "b"), (Held{{1, 5}}));
    EXPECT_EQ(held(h, "c"), (Held{{0, 1}, {1, 2}}));
}

TEST(FileHistory, VersionsNeverRecurAfterEviction) {
    FileHistory h(2);
    // Each snapshot is as long as its version number, so {3, 3} and {4, 4} show that number and
    // content stayed together.
    for (int i = 0; i < 5; ++i) h.save_snapshot("a", std::string(i, 'x'), "edit");
    // The two newest are held, numbered as saved; the next number continues the count.
    EXPECT_EQ(held(h, "a"), (Held{{3, 3}, {4, 4}}));
    h.save_snapshot("b", "", "write");
    h.save_snapshot("b", "", "write");
    EXPECT_TRUE(h.list_versions("a").empty());
    // Versions 0 to 4 were used before, so the count goes on at 5 even though no snapshot of a was
    // held.
    EXPECT_EQ(h.save_snapshot("a", "new", "write"), 5u);
    EXPECT_EQ(held(h, "a"), (Held{{5, 3}}));
}

TEST(ExtractFilePath, OnlyStringFilePathOfChangingTools) {
    struct Case {
        const char* tool;
        nlohmann::json args;
        std::optional<std::string> path;
    };
    // Tool names match by exact case, and a missing or non-string file_path, or arguments that are
    // no object, give no path rather than an error.
    const Case cases[] = {
        {"write", R"({"file_path":"a.txt","content":"x"})"_json, "a.txt"},
        {"edit", R"({"file_path":"/abs/b"})"_json, "/abs/b"},
        {"patch", R"({"file_path":"c"})"_json, "c"},
        {"read", R"({"file_path":"a.txt"})"_json, std::nullopt},
        {"Write", R"({"file_path":"a.txt"})"_json, std::nullopt},
        {"write", R"({"file_path":7})"_json, std::nullopt},
        {"write", R"({"path":"a.txt"})"_json, std::nullopt},
        {"write", R"(["a.txt"])"_json, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
        EXPECT_EQ(extract_file_path(c.tool, c.args), c.path);
    }
}

}  // namespace
}  // namespace zelvor::core::tools
