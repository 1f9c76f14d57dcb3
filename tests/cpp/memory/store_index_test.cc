// The file store's index texts: index.json read a range of entries per thread exactly as a whole-text
// read would, journal lines written and read back, and a journal cut off in mid-line; and the index
// read from them, whose changes find each id where it is.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/util/clock.h"
#include "memory/store_files.h"
#include "memory/store_index.h"
#include "support/temp_tree.h"

namespace zelvor::memory::index_tests {
namespace {

IndexEntry entry(std::string id, std::string content, std::vector<std::string> tags = {"t"}) {
    MemoryItem item = MemoryItem::create(std::move(content));
    item.id = std::move(id);
    item.tags = std::move(tags);
    // One time for all: a timestamp's text is shorter when its fraction of a second ends in zeros,
    // and the fixtures below size entries to the byte.
    item.timestamp = *base::util::parse_rfc3339("2025-03-01T14:05:09.123456789Z");
    return IndexEntry::from_item(item);
}

std::string text_of(const std::vector<IndexEntry>& entries) { return base::json::write(entries); }

// A compact index larger than a reader's 4 MiB window: one separator straddles the first refill
// (its comma 3 bytes before the window's end) and one entry is larger than the window.
std::string large_compact_index() {
    constexpr std::size_t kWindowEnd = 1 + (4u << 20);  // the first window holds [1, 4 MiB + 1)
    std::string text = "[";
    int n = 0;
    auto add = [&](std::size_t content_bytes) {
        if (n > 0) text += ',';
        text += base::json::write(entry("e" + std::to_string(n++), std::string(content_bytes, 'x')));
    };
    add(1000);
    while (text.size() + 1100 < kWindowEnd - 3) add(1000);
    // The next comma lands at kWindowEnd - 3: size this entry to fill the gap exactly.
    const std::size_t probe = base::json::write(entry("e" + std::to_string(n), "")).size() + 1;  // with its comma
    add(kWindowEnd - 3 - text.size() - probe);
    if (text.size() != kWindowEnd - 3) throw std::logic_error("the straddling separator is misplaced");
    for (int i = 0; i < 1000; ++i) add(1000);
    add(5u << 20);
    for (int i = 0; i < 1000; ++i) add(1000);
    return text + "]";
}

TEST(IndexText, ReadByRangesAsAWholeTextRead) {
    const IndexEntry a = entry("a", "plain");
    const IndexEntry b = entry("b", R"(quotes " and },{"id":"x"} and [brackets] and a backslash at the end \)");
    const IndexEntry c = entry("c\\\"", "line\nfeed \\\\\" tab\t unicode \xc3\xa9", {"x]", "{y"});
    const std::string ea = base::json::write(a);
    const std::string eb = base::json::write(b);
    std::vector<IndexEntry> many;
    for (int i = 0; i < 2000; ++i) many.push_back(entry("id-" + std::to_string(i), "content " + std::to_string(i)));

    const std::string cases[] = {
        "[]",
        " [ ]\n",
        text_of({a, b, c}),
        "[\n  " + ea + " ,\n  " + eb + "\n]\n",
        base::json::write_pretty(std::vector<IndexEntry>{a, b, c}),
        text_of(many),
        large_compact_index(),
        // Members in another order, and one the entry does not have.
        R"([{"memory_type":"semantic","timestamp":"2025-03-01T14:05:09Z","importance":0.5,"tags":[],"extra":[1,{"a":"]"}],"content_lower":"x","id":"m"}])",
        // Broken in ways each read must report.
        "",
        "   ",
        "[",
        "]",
        "{}",
        "[1]",
        "[\"a\"]",
        "[{}]",
        "[" + ea + ",]",
        "[" + ea + " " + eb + "]",
        "[" + ea + "]x",
        "[" + ea + "],",
        "[" + ea + ",{\"id\":\"unterminated]",
        "[" + ea.substr(0, ea.size() - 1) + ",\"id\":\"dup\"}]",  // a member given twice
        "[" + ea + "," + eb.substr(0, eb.size() / 2) + "]",
        "[{\"id\":\"a\\u00e9\\ud800\"}]",  // a lone surrogate
        "[" + ea + "}",
        "[" + ea + "]]",
    };
    testing::TempTree tree;
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 200));
        auto whole = base::json::read<std::vector<IndexEntry>>(text);
        const std::filesystem::path file = tree.write("index.json", text);
        files::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        for (std::size_t threads : {1u, 3u, 64u}) {
            SCOPED_TRACE(threads);
            auto ranges = parse_index(text, threads);
            ASSERT_EQ(static_cast<bool>(ranges), static_cast<bool>(whole))
                << (whole ? ranges.error().chain() : whole.error().chain());
            if (whole) {
                EXPECT_EQ(*ranges, *whole);
            }
            // Straight from the file when it is compact, and then only what the whole text holds.
            auto compact = read_compact_index(fd.get(), text.size(), threads, 64);
            if (compact) {
                ASSERT_TRUE(whole);
                EXPECT_EQ(*compact, *whole);
            }
            EXPECT_EQ(compact.has_value(), whole && text.starts_with("[{") && text.find('\n') == std::string::npos &&
                                               text.starts_with("[{\"id\""));
        }
    }
}

bool same_change(const IndexChange& x, const IndexChange& y) {
    return x.kind == y.kind && x.entry == y.entry && x.ids == y.ids;
}

TEST(IndexText, JournalLinesReadBack) {
    const IndexChange changes[] = {
        IndexChange::put(entry("a/b", "multi\nline \"quoted\" content")),
        IndexChange::remove({"a", "b\nc", ""}),
        IndexChange::remove({}),
        IndexChange::clear(),
    };
    for (const auto& change : changes) {
        const std::string line = change.journal_line();
        SCOPED_TRACE(line);
        ASSERT_TRUE(line.ends_with('\n'));
        EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line each
        auto back = IndexChange::from_journal_line(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_TRUE(same_change(*back, change));
    }
    for (std::string_view bad : {"{}", "not json", R"({"clear":false})", R"({"delete":"a"})",
                                 R"({"clear":true,"delete":[]})", R"({"put":{"id":"a"}})"}) {
        EXPECT_FALSE(IndexChange::from_journal_line(bad)) << bad;
    }
}

TEST(IndexText, AJournalCutOffMidLineKeepsItsCompleteLines) {
    const std::string first = IndexChange::put(entry("a", "one")).journal_line();
    const std::string second = IndexChange::remove({"a"}).journal_line();
    const std::string third = IndexChange::put(entry("b", "two")).journal_line();
    const std::string text = first + "garbage\n" + "\n" + second + third.substr(0, third.size() - 1);
    JournalText read = parse_journal(text);
    ASSERT_EQ(read.changes.size(), 2u);
    EXPECT_EQ(read.changes[0].kind, IndexChange::Kind::put);
    EXPECT_EQ(read.changes[0].entry.content_lower, "one");
    EXPECT_EQ(read.changes[1].kind, IndexChange::Kind::remove);
    EXPECT_EQ(read.complete, text.size() - (third.size() - 1));
    EXPECT_EQ(read.unreadable, 1u);

    // Replaying a journal over its own result leaves the same entries (an id removed and stored
    // again may take another place).
    const std::string journal = first + third + second + first + third + IndexChange::remove({"c"}).journal_line();
    StoreIndex index;
    for (const auto& change : parse_journal(journal).changes) index.apply(change);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index.entries()[0].id, "b");
    EXPECT_EQ(index.entries()[1].id, "a");
    auto sorted = [](std::vector<IndexEntry> entries) {
        std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
        return entries;
    };
    const std::vector<IndexEntry> once = sorted(index.entries());
    for (const auto& change : parse_journal(journal).changes) index.apply(change);
    EXPECT_EQ(sorted(index.entries()), once);
}

// An index of a few entries and one large enough to be read by several threads: a put of a stored
// id replaces its entry where it stands, a put of a new one appends it, and after a removal the
// ids behind the removed ones are still found at their new places.
TEST(Index, ChangesFindEachIdWhereItIs) {
    for (int n : {3, 5000}) {
        SCOPED_TRACE(n);
        std::vector<IndexEntry> read;
        for (int i = 0; i < n; ++i) read.push_back(entry("e" + std::to_string(i), "text " + std::to_string(i)));
        StoreIndex index(std::move(read));
        const std::string last = "e" + std::to_string(n - 1);
        EXPECT_TRUE(index.contains("e0"));
        EXPECT_TRUE(index.contains(last));

        index.apply(IndexChange::put(entry(last, "last again")));
        index.apply(IndexChange::put(entry("new", "new text")));
        ASSERT_EQ(index.size(), static_cast<std::size_t>(n) + 1);
        EXPECT_EQ(index.entries()[n - 1].content_lower, "last again");
        EXPECT_EQ(index.entries()[n].id, "new");

        index.apply(IndexChange::remove({"e0", "e1"}));
        ASSERT_EQ(index.size(), static_cast<std::size_t>(n) - 1);
        EXPECT_FALSE(index.contains("e0"));
        EXPECT_FALSE(index.contains("e1"));
        index.apply(IndexChange::put(entry(last, "last once more")));
        index.apply(IndexChange::put(entry("new", "new again")));
        index.apply(IndexChange::put(entry("e0", "back")));
        ASSERT_EQ(index.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(index.entries()[n - 3].content_lower, "last once more");
        EXPECT_EQ(index.entries()[n - 2].content_lower, "new again");
        EXPECT_EQ(index.entries()[n - 1].id, "e0");
        for (std::size_t i = 0; i < index.size(); ++i) EXPECT_TRUE(index.contains(index.entries()[i].id));
        // The signatures moved with their entries.
        EXPECT_EQ(index.signatures().size(), index.size());
        EXPECT_EQ(index.signatures(), StoreIndex(index.entries()).signatures());

        index.apply(IndexChange::clear());
        EXPECT_EQ(index.size(), 0u);
        EXPECT_FALSE(index.contains("new"));
        index.apply(IndexChange::put(entry("new", "after clearing")));
        EXPECT_EQ(index.size(), 1u);
        EXPECT_TRUE(index.contains("new"));
    }
}

}  // namespace
}  // namespace zelvor::memory::index_tests
