/*
 * Tests how oversized tool output is cut to a shown head plus an artifact record, and how a
 * bounded store keeps, evicts, saves and reloads the full texts. The truncation tests compare the
 * whole returned text and fixed ids, so wording, cut position and hash are all part of what they
 * hold in place. The store tests put small records and read them back oldest first through uris.
 * The file tests work in a temporary tree and go through artifacts.json, written either by
 * save_to_dir or by hand, and on to load_from_dir.
 */
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tools/artifact_store.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json_literals::operator""_json;
using zelvor::testing::TempTree;

// Holds its own copy of the notice, so a change of wording in the store's code fails the
// comparison. The notice comes after the kept head and is not counted in shown.
std::string note(std::size_t shown, std::size_t total, const std::string& uri) {
    return fmt::format(
        "\n\n[tool output truncated: showing the first {} of {} bytes. Full output artifact: {}. Use narrower "
        "arguments such as offset/limit or filtering when possible.]",
        shown, total, uri);
}

// An output of exactly the limit is still whole. Cutting starts at one byte more, which is the
// first case of the next test.
TEST(Truncation, ShortOutputPassesUnchanged) {
    std::string exact(kMaxToolOutputBytes, 'x');
    auto [shown, artifact] = truncate_tool_output_with_artifact("read", exact);
    EXPECT_EQ(shown, exact);
    EXPECT_FALSE(artifact);
}

TEST(Truncation, CutsAtCharacterBoundary) {
    struct Case {
        const char* label;
        std::string output;
        std::size_t head;  // bytes kept
    };
    std::string euro = "\xE2\x82\xAC";  // 3 bytes
    // With L as the limit, the euro in the second case fills offsets L-1 to L+1, so a cut at L
    // would split it and the head falls back to L-1. In the third case it fills L-3 to L-1 and
    // fits; the trailing "b" only brings the total to L+1 so that cutting happens at all.
    const Case cases[] = {
        {"one byte over", std::string(kMaxToolOutputBytes + 1, 'a'), kMaxToolOutputBytes},
        // The character starts one byte before the limit: it is left out whole.
        {"3-byte char straddles", std::string(kMaxToolOutputBytes - 1, 'a') + euro + "tail", kMaxToolOutputBytes - 1},
        // The character ends exactly at the limit: it stays.
        {"3-byte char ends at limit", std::string(kMaxToolOutputBytes - 3, 'a') + euro + "b", kMaxToolOutputBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto [shown, artifact] = truncate_tool_output_with_artifact("read", c.output);
        ASSERT_TRUE(artifact);
        EXPECT_EQ(artifact->shown_bytes, c.head);
        EXPECT_EQ(artifact->original_bytes, c.output.size());
        // The URI is taken from the artifact itself, because this test is about the cut and leaves
        // the id to the next one.
        EXPECT_EQ(shown, c.output.substr(0, c.head) + note(c.head, c.output.size(), artifact->artifact_uri));
    }
}

TEST(Truncation, IdsFromSafeNameAndStableHash) {
    std::string output(kMaxToolOutputBytes + 10, 'z');
    // The hash is SipHash-1-3 with key (0, 0) over: the name, 0xFF, the output length as 8
    // little-endian bytes, the output, 0xFF. The expected values come from an independent
    // implementation (siphash_reference.py beside this file, checked against the published vector),
    // so a wrong SipHash here cannot agree with itself.
    struct Case {
        std::string name;
        // The name as it appears in ids: the cases show a dot, a space, a slash and a non-ASCII
        // letter each turning into an underscore, while ASCII letters, digits, hyphens and
        // underscores stay.
        std::string safe;
        std::string hash;
    };
    const Case cases[] = {
        {"read", "read", "442187d1b02b435d"},
        {"mcp__docs__search.page", "mcp__docs__search_page", "63347ebb96611be8"},
        {"t\xC3\xA9st-1", "t_st-1", "bdfbf36da76ac977"},  // one underscore per character, not per byte
        {"a b/c", "a_b_c", "6c2149e3b88a45f9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two calls with equal input must give equal records, so nothing like a counter, a clock
        // or a random seed may enter the id.
        auto first = truncate_tool_output_with_artifact(c.name, output).second;
        auto again = truncate_tool_output_with_artifact(c.name, output).second;
        ASSERT_TRUE(first && again);
        EXPECT_EQ(first->artifact_id, "tool-output:" + c.safe + ":" + c.hash);
        EXPECT_EQ(first->artifact_uri, "zelvor://tool-output/" + c.safe + "/" + c.hash);
        EXPECT_EQ(*first, *again);
    }
    // One more byte must change the URI. The store replaces an entry when its URI is put again, so
    // two outputs sharing one URI would overwrite each other.
    auto other = truncate_tool_output_with_artifact("read", output + "!").second;
    EXPECT_NE(other->artifact_uri, truncate_tool_output_with_artifact("read", output).second->artifact_uri);
}

// An old object keeps its other keys but has its "artifact" value replaced, as the 1 in the second
// case is. Any other old value moves whole under "previous_metadata".
TEST(MergeArtifactMetadata, KeepsOrWrapsTheOldValue) {
    ToolOutputArtifact a{"id", "uri", 200000, 102400};
    nlohmann::json entry = R"({"artifact_id":"id","artifact_uri":"uri","original_bytes":200000,"shown_bytes":102400})"_json;
    struct Case {
        // The optional separates "no metadata" from a JSON null: the first adds nothing to the
        // merged object, while the null is kept as the previous value.
        std::optional<nlohmann::json> old;
        nlohmann::json merged;
    };
    const Case cases[] = {
        {std::nullopt, {{"artifact", entry}}},
        {R"({"file_path":"a.txt","artifact":1})"_json, {{"artifact", entry}, {"file_path", "a.txt"}}},
        {nlohmann::json("text"), {{"artifact", entry}, {"previous_metadata", "text"}}},
        {nlohmann::json(nullptr), {{"artifact", entry}, {"previous_metadata", nullptr}}},
        {R"([1,2])"_json, {{"artifact", entry}, {"previous_metadata", {1, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.old ? c.old->dump() : "absent");
        EXPECT_EQ(merge_tool_output_artifact_metadata(c.old, a), c.merged);
    }
}

// The content length and both counters agree, so the byte totals expected below hold whichever of
// them is added up.
ToolArtifact artifact(std::string uri, std::size_t bytes, std::string tool = "read") {
    return ToolArtifact{"id:" + uri, uri, std::move(tool), std::string(bytes, 'c'), bytes, bytes};
}

// Returns the URIs from oldest to newest, which makes the next victim of eviction the front
// element.
std::vector<std::string> uris(const ArtifactStore& store) {
    std::vector<std::string> out;
    for (const auto& a : store.ordered_artifacts()) out.push_back(a.artifact_uri);
    return out;
}

TEST(ArtifactStore, EvictsOldestWithinBothLimits) {
    struct Case {
        const char* label;
        std::uint64_t max_count;
        std::uint64_t max_bytes;
        std::vector<std::pair<std::string, std::size_t>> puts;
        std::vector<std::string> left;
        std::uint64_t total;
    };
    // In the byte case 60+30+30 is 120, over 100, so "a" goes and 60 remain. A single 150-byte
    // entry is dropped too: the newest gets no exemption. In "refresh" the second "a" replaces its
    // 10 bytes with 20, giving 10+20=30. In the last case putting "a" again makes "b" the oldest,
    // so "c" pushes out "b".
    const Case cases[] = {
        {"count limit", 2, 1000, {{"a", 1}, {"b", 1}, {"c", 1}}, {"b", "c"}, 2},
        {"byte limit", 10, 100, {{"a", 60}, {"b", 30}, {"c", 30}}, {"b", "c"}, 60},
        {"one too large for the byte limit", 10, 100, {{"a", 150}}, {}, 0},
        {"count limit zero", 0, 1000, {{"a", 1}}, {}, 0},
        // Putting a URI again moves it to the newest end and counts its bytes once.
        {"refresh", 3, 1000, {{"a", 10}, {"b", 10}, {"a", 20}}, {"b", "a"}, 30},
        {"refresh then evict", 2, 1000, {{"a", 1}, {"b", 1}, {"a", 1}, {"c", 1}}, {"a", "c"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ArtifactStore store = ArtifactStore::with_limits(c.max_count, c.max_bytes);
        for (const auto& [uri, bytes] : c.puts) store.put(artifact(uri, bytes));
        // Only the state after the last put is compared, with the survivors in eviction order.
        EXPECT_EQ(uris(store), c.left);
        EXPECT_EQ(store.total_bytes(), c.total);
    }
}

TEST(ArtifactStore, CopiesShareTheArtifacts) {
    ArtifactStore store = ArtifactStore::with_limits(4, 1000);
    // Copying a store copies a handle, not the contents: a put through either object is seen by
    // both.
    ArtifactStore copy = store;
    copy.put(artifact("a", 3));
    EXPECT_EQ(uris(store), std::vector<std::string>{"a"});
}

TEST(ArtifactStoreFile, RoundTripsInOrderThroughATemporaryFile) {
    TempTree tree;
    ArtifactStore store = ArtifactStore::with_limits(10, 1000);
    // The text has a newline, quotes and a multibyte character, so the escaping must be undone
    // exactly. The counters 9 and 4 differ from each other and from the 17-byte content, so mixing
    // them up on the way through the file would fail the comparison.
    store.put(ToolArtifact{"tool-output:x:1", "zelvor://tool-output/x/1", "x.y", "line\n\"quoted\" \xE2\x82\xAC", 9, 4});
    store.put(artifact("b", 2));
    fs::path dir = tree.root() / "sessions" / "artifacts" / "s1";  // missing parents are created
    ASSERT_TRUE(store.save_to_dir(dir));
    // Saving again replaces the file and leaves no temporary file behind.
    ASSERT_TRUE(store.save_to_dir(dir));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"artifacts.json"});

    auto loaded = ArtifactStore::load_from_dir(dir);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(loaded->ordered_artifacts(), store.ordered_artifacts());
    // The limits are not carried over by the file: the saved store had 10 and 1000, and the loaded
    // one gets the defaults.
    EXPECT_EQ(loaded->max_artifacts(), kDefaultMaxArtifacts);
    EXPECT_EQ(loaded->max_bytes(), kDefaultMaxArtifactBytes);
}

TEST(ArtifactStoreFile, PrettyFormat) {
    TempTree tree;
    ArtifactStore empty = ArtifactStore::with_limits(10, 1000);
    ASSERT_TRUE(empty.save_to_dir(tree.root() / "e"));
    EXPECT_EQ(tree.read("e/artifacts.json"), "{\n  \"artifacts\": []\n}");

    ArtifactStore one = ArtifactStore::with_limits(10, 1000);
    one.put(ToolArtifact{"i", "u", "t", "c", 1, 1});
    ASSERT_TRUE(one.save_to_dir(tree.root() / "o"));
    // The comparison is byte for byte: two-space indent, no final newline, and "tool_name" ahead
    // of "content". A plain nlohmann::json object would sort its keys and swap those two.
    EXPECT_EQ(tree.read("o/artifacts.json"),
              "{\n  \"artifacts\": [\n    {\n      \"artifact_id\": \"i\",\n      \"artifact_uri\": \"u\",\n"
              "      \"tool_name\": \"t\",\n      \"content\": \"c\",\n      \"original_bytes\": 1,\n"
              "      \"shown_bytes\": 1\n    }\n  ]\n}");
}

TEST(ArtifactStoreFile, LoadOutcomes) {
    TempTree tree;
    // Missing file: an empty store, no error.
    auto none = ArtifactStore::load_from_dir(tree.root() / "nothing-here");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->ordered_artifacts().empty());

    // More than the default count loads as its newest part.
    nlohmann::json many = {{"artifacts", nlohmann::json::array()}};
    // The records share one id and differ only in URI, so they count as 300 entries. The limit of
    // 256 drops the 44 oldest, 0 to 43, and leaves 44 to 299.
    for (int i = 0; i < 300; ++i) {
        many["artifacts"].push_back({{"artifact_id", "i"}, {"artifact_uri", std::to_string(i)}, {"tool_name", "t"},
                                     {"content", "c"}, {"original_bytes", 1}, {"shown_bytes", 1}});
    }
    tree.write("many/artifacts.json", many.dump());
    auto loaded = ArtifactStore::load_from_dir(tree.root() / "many");
    ASSERT_TRUE(loaded);
    auto got = uris(*loaded);
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got.front(), "44");
    EXPECT_EQ(got.back(), "299");

    struct Bad {
        const char* label;
        // Builds the broken state in a directory that does not exist yet, so each maker has to
        // create it first.
        std::function<void(const fs::path& dir)> make;
        const char* message;
    };
    const Bad bad[] = {
        {"a record lacks shown_bytes",
         [&](const fs::path& dir) {
             fs::create_directories(dir);
             // The temporary stream is destroyed at the end of the statement, so the text is
             // flushed to disk before the load. This is valid JSON that fails on its fields, hence
             // the parse message; bad encoding in the next case counts as a read failure.
             std::ofstream(dir / "artifacts.json") << R"({"artifacts":[{"artifact_id":"i","artifact_uri":"u",)"
                                                      R"("tool_name":"t","content":"c","original_bytes":1}]})";
         },
         "failed to parse artifact store snapshot"},
        {"not UTF-8",
         [&](const fs::path& dir) {
             fs::create_directories(dir);
             std::ofstream(dir / "artifacts.json") << "{\"artifacts\":[\"\xFF\"]}";
         },
         "failed to read artifact manifest"},
        // Present but unreadable: reported, never taken for "no artifacts" (a later save would wipe them).
        {"a directory in its place",
         [&](const fs::path& dir) { fs::create_directories(dir / "artifacts.json"); },
         "failed to read artifact manifest"},
        {"a link loop in its place",
         [&](const fs::path& dir) {
             fs::create_directories(dir);
             // A relative link target is resolved from the link's own directory, so this link
             // names itself and opening it fails with an error other than "not found".
             fs::create_symlink("artifacts.json", dir / "artifacts.json");
         },
         "failed to read artifact manifest"},
    };
    int n = 0;
    for (const auto& b : bad) {
        SCOPED_TRACE(b.label);
        fs::path dir = tree.root() / ("bad" + std::to_string(n++));
        b.make(dir);
        auto result = ArtifactStore::load_from_dir(dir);
        ASSERT_FALSE(result);
        // rfind with position 0 returns 0 only if the message begins with the text, so whatever
        // follows the prefix is left open.
        EXPECT_EQ(result.error().message().rfind(b.message, 0), 0u) << result.error().chain();
    }
}

TEST(ArtifactStoreFile, SaveFailureIsReportedAndChangesNothing) {
    TempTree tree;
    // A plain file as a path component blocks directory creation even for root, whom permission
    // bits would not stop.
    tree.write("blocked", "a file where the directory should be");
    ArtifactStore store = ArtifactStore::with_limits(10, 1000);
    store.put(artifact("a", 1));
    auto saved = store.save_to_dir(tree.root() / "blocked" / "dir");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message().rfind("failed to create artifact directory", 0), 0u);
    EXPECT_EQ(uris(store), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace zelvor::core::tools
