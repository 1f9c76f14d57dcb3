// The file store: layout on disk, queries, deletion, clearing, pruning, recovery of a damaged
// index, of a journal and of item files the index lacks, stale temporary files, files made ahead
// for items and a journal kept open, one store per directory, concurrent stores.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "memory/file_memory_store.h"
#include "memory/store_files.h"
#include "memory/store_index.h"
#include "support/temp_tree.h"

namespace zelvor::memory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Result;
using base::util::UtcTime;

// Two results are nested: the outer one comes from running the task, the inner one is the store's
// own answer. Either failure is thrown with its error chain, so a call expected to succeed fails
// the test without a check at each use.
template <typename T>
T run(rt::Task<Result<T>> task) {
    Result<Result<T>> out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    if (!*out) throw std::runtime_error(out->error().chain());
    // The first dereference opens the outer result, the second the inner one. A void task has no
    // value to move out, so that branch is left out when compiling.
    if constexpr (!std::is_void_v<T>) return std::move(**out);
}

// The counterpart of run for calls that are expected to fail: the store's own error is handed back
// for inspection, and only a failure to run the task at all is thrown.
template <typename T>
Result<T> attempt(rt::Task<Result<T>> task) {
    Result<Result<T>> out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    return std::move(*out);
}

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about existence check it separately.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes straight to the final name, with no temporary file or rename. The stream closes on
// return, so the whole text can be read by whatever opens the file next.
void spill(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Lists one level only, directories included, which is why "items" appears among the names of the
// store's directory.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Keeps the order of the results, so comparisons through it check ranking as well as membership.
std::vector<std::string> ids_of(const std::vector<MemoryItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// The id replaces the one create gave. The timestamp counts back from the moment of the call, so
// two items of the same age still differ slightly; tests that need exact ties set the timestamp
// themselves.
MemoryItem item(std::string id, std::string content, float importance = 0.5f, std::vector<std::string> tags = {},
                std::chrono::hours age = 0h) {
    MemoryItem m = MemoryItem::create(std::move(content)).with_importance(importance);
    m.id = std::move(id);
    m.tags = std::move(tags);
    m.timestamp = base::util::utc_now() - age;
    return m;
}

// The files this process holds open in `dir` that have no name (made ahead for items to come).
std::size_t unnamed_files_held(const fs::path& dir) {
    // Linux shows the handle of a file without a name as its directory, "/#", a number and "
    // (deleted)". The match is on text, so dir must be spelled as the kernel resolves it, without
    // symbolic links.
    const std::string prefix = dir.string() + "/#";
    std::size_t held = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        // Other threads may close a handle between the listing and this read; such an entry is
        // passed over instead of throwing.
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.starts_with(prefix) && target.ends_with(" (deleted)")) ++held;
    }
    return held;
}

// Waits (a few seconds at most) until the store has files made ahead in `dir`.
bool wait_for_unnamed_files(const fs::path& dir) {
    // 500 tries 10 ms apart make about five seconds. The files are made in the background, so
    // there is no call whose return would say that they are ready.
    for (int i = 0; i < 500; ++i) {
        if (unnamed_files_held(dir) > 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool unnamed_files_supported(const fs::path& dir) {
    // Found out by trying to make one in dir, because the answer depends on the filesystem beneath
    // it.
    bool unsupported = false;
    return files::unnamed_file(dir, &unsupported).has_value();
}

// Sets the stores' tuning for a test, and back to the defaults after it.
struct TuningFor {
    // The tuning is shared by the whole process. The destructor restores it even when an assertion
    // leaves the test early. Two of these must not be nested: the inner one would restore the
    // defaults, not the outer one's values.
    explicit TuningFor(FileMemoryStore::Tuning tuning) { FileMemoryStore::set_tuning(tuning); }
    ~TuningFor() { FileMemoryStore::set_tuning({}); }
};

class FileStore : public ::testing::Test {
protected:
    fs::path dir() const { return tree_.root() / "mem"; }
    // While a test still holds a store, this returns the same object. Tests that want to see what
    // is on disk therefore reset their store before opening again.
    std::shared_ptr<FileMemoryStore> open() { return run(FileMemoryStore::open(dir())); }

    // Belongs to the fixture, so the directory outlives the stores held as locals in a test body.
    testing::TempTree tree_;
};

TEST_F(FileStore, OpeningCreatesDirectoriesButNoIndex) {
    auto store = open();
    EXPECT_TRUE(fs::is_directory(dir() / "items"));
    // A directory without index.json is a valid empty store; the file appears when the journal is
    // folded or the store closes.
    EXPECT_FALSE(fs::exists(dir() / "index.json"));
    EXPECT_EQ(run(store->count()), 0u);
}

TEST_F(FileStore, OpeningFailsWhenTheDirectoryCannotBeMade) {
    // A regular file in the middle of the path makes creation fail whatever rights the test runs
    // with. The message names the items directory, the deepest one needed.
    spill(tree_.root() / "file", "x");
    auto opened = attempt(FileMemoryStore::open(tree_.root() / "file" / "mem"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Failed to create memory directory: " + (tree_.root() / "file/mem/items").string());
}

TEST_F(FileStore, RoundTripAndLayout) {
    auto store = open();
    MemoryItem stored = item("m1", "Hello World", 0.75f, {"greeting"});
    stored.memory_type = MemoryType::semantic;
    stored.metadata["k"] = "v";
    run(store->store(stored));

    auto back = run(store->retrieve("m1"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, stored);  // content_lower recomputed on read
    // The item file is exactly the pretty-printed item, so the tests below can make valid item
    // files with write_pretty.
    EXPECT_EQ(slurp(dir() / "items" / "m1.json"), base::json::write_pretty(stored));
    store.reset();  // closing writes index.json whole
    // Unlike item files, the index is written compactly. 0.75 has an exact binary form, so the
    // float prints without stray digits.
    EXPECT_EQ(slurp(dir() / "index.json"),
              R"([{"id":"m1","content_lower":"hello world","tags":["greeting"],"importance":0.75,"timestamp":")" +
                  base::util::format_rfc3339(stored.timestamp) + R"(","memory_type":"semantic"}])");
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"index.json", "items"}));  // no temporary left
    EXPECT_EQ(names_in(dir() / "items"), (std::set<std::string>{"m1.json"}));

    // The first object is gone, so these answers come from the files. "WORLD" finds "Hello World"
    // because query and content are both compared in lower case.
    auto reopened = open();
    EXPECT_EQ(run(reopened->count()), 1u);
    EXPECT_EQ(ids_of(run(reopened->search("WORLD", 5))), (std::vector<std::string>{"m1"}));
    EXPECT_FALSE(run(reopened->retrieve("nope")).has_value());
}

TEST(FileStoreIds, SafeId) {
    // Each pair of dots, each slash and each backslash becomes one underscore, from left to right:
    // "..." is a pair and a single dot, giving "_.", and "../../etc" has four replacements, giving
    // "____etc". A lone dot stays.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a/b..c", "a_b_c"}, {"a\\b", "a_b"}, {"...", "_."}, {"....", "__"}, {"../../etc", "____etc"},
        {"plain-id", "plain-id"}, {"", ""}, {"a_b_c", "a_b_c"}, {"a.b.c", "a.b.c"}, {"a/b", "a_b"},
        {"a..b", "a_b"}, {"\\", "_"}, {".", "."},
    };
    for (const auto& [id, safe] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(FileMemoryStore::safe_id(id), safe);
        // Applying it again changes nothing, so an id read back from the store leads to the same
        // file. Different ids can meet, though: "a/b" and "a_b" name one item.
        EXPECT_EQ(FileMemoryStore::safe_id(safe), safe);
    }
}

// An index of 100,000 items is hundreds of megabytes: reading it must hold it once, not grow a
// buffer of twice its size (zeroed and copied into) only to find the end.
TEST(StoreFiles, AFileIsReadWholeIntoABufferOfItsOwnSize) {
    testing::TempTree tree;
    // The sizes cover an empty file, a single byte, one byte short of 4096, 64 KiB and 3 MiB.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{65536},
                                   std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // A period of 23 does not divide the usual power-of-two block sizes, so a block that is
        // repeated, dropped or shifted shows up in the comparison.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
        const fs::path path = tree.write("file", bytes);
        Result<std::optional<std::string>> read = files::read_whole(path);
        ASSERT_TRUE(read && read->has_value());
        EXPECT_EQ(**read, bytes);
        // The 3 MiB file may take 64 bytes beyond its size; a buffer that doubled to find the end
        // would go far past that. Small files are allowed 4096 bytes, as a fixed minimum costs
        // nothing there.
        EXPECT_LE((*read)->capacity(), std::max<std::size_t>(size + 64, 4096));
    }
    // Files whose size the system does not know in advance are read to their end all the same.
    Result<std::optional<std::string>> maps = files::read_whole("/proc/self/maps");
    ASSERT_TRUE(maps && maps->has_value());
    EXPECT_NE((*maps)->find("\n"), std::string::npos);
    // A missing file is a successful read with no content, so callers can tell it from a read that
    // failed.
    EXPECT_FALSE(files::read_whole(tree.root() / "missing").value().has_value());
}

TEST_F(FileStore, SanitisedIdsEverywhere) {
    auto store = open();
    run(store->store(item("a/b..c", "x")));
    EXPECT_TRUE(fs::exists(dir() / "items" / "a_b_c.json"));
    // The item is stored under its safe id, so what comes back says "a_b_c" whichever spelling was
    // used to ask.
    EXPECT_EQ(run(store->retrieve("a/b..c"))->id, "a_b_c");
    EXPECT_EQ(run(store->retrieve("a_b_c"))->id, "a_b_c");
    EXPECT_EQ(ids_of(run(store->get_recent(5))), (std::vector<std::string>{"a_b_c"}));

    // Deleting by the id as first given removes the entry too, not only the file.
    run(store->delete_("a/b..c"));
    EXPECT_EQ(run(store->count()), 0u);
    EXPECT_FALSE(fs::exists(dir() / "items" / "a_b_c.json"));
    store.reset();
    // An emptied store writes an empty array on closing; it does not remove index.json.
    EXPECT_EQ(slurp(dir() / "index.json"), "[]");
    EXPECT_EQ(run(open()->count()), 0u);
}

TEST_F(FileStore, ReplacingKeepsThePlace) {
    auto store = open();
    run(store->store(item("one", "first", 0.5f, {}, 2h)));
    run(store->store(item("two", "second", 0.5f, {}, 1h)));
    // Storing under an id already present replaces the entry where it stands. Place matters
    // because queries break ties by index order.
    run(store->store(item("one", "first again", 0.5f, {}, 2h)));
    EXPECT_EQ(run(store->count()), 2u);
    EXPECT_EQ(run(store->retrieve("one"))->content, "first again");
    store.reset();
    std::string index = slurp(dir() / "index.json");
    EXPECT_NE(index.find("second"), std::string::npos);
    EXPECT_LT(index.find("first again"), index.find("second"));
}

TEST_F(FileStore, Queries) {
    auto store = open();
    run(store->store(item("old", "Rust build error", 0.9f, {"failure"}, 24h * 90)));
    run(store->store(item("new", "rust BUILD fixed", 0.5f, {"success", "pattern"})));
    run(store->store(item("mid", "python tests", 0.5f, {"Failure"}, 24h)));
    run(store->store(item("edge", "nothing", 0.35f, {}, 2h)));

    // Relevance: new 0.65, old 0.645 (90 days), mid 0.64, edge 0.545.
    EXPECT_EQ(ids_of(run(store->search("RUST BUILD", 10))), (std::vector<std::string>{"new", "old"}));
    // An empty query matches every item and leaves only the ranking.
    EXPECT_EQ(ids_of(run(store->search("", 10))), (std::vector<std::string>{"new", "old", "mid", "edge"}));
    EXPECT_EQ(ids_of(run(store->search("", 2))), (std::vector<std::string>{"new", "old"}));
    EXPECT_TRUE(run(store->search("rust", 0)).empty());
    EXPECT_TRUE(run(store->search("absent", 3)).empty());

    // One matching tag is enough, and tags are compared exactly: "failure" finds "old" but not
    // "mid", whose tag is "Failure". An empty tag list matches nothing, unlike an empty query.
    EXPECT_EQ(ids_of(run(store->search_by_tags({"failure", "pattern"}, 10))), (std::vector<std::string>{"new", "old"}));
    EXPECT_TRUE(run(store->search_by_tags({}, 10)).empty());
    EXPECT_EQ(ids_of(run(store->search_by_tags({"Failure"}, 10))), (std::vector<std::string>{"mid"}));

    // Ordered by timestamp alone: now, 2 hours, 24 hours. "old", at 90 days, falls outside the
    // limit of three despite its importance.
    EXPECT_EQ(ids_of(run(store->get_recent(3))), (std::vector<std::string>{"new", "edge", "mid"}));
    // The minimum is inclusive, as "new" and "mid" at exactly 0.5 show, and order is by
    // importance. Lowering it to 0.35 lets in "edge", whose importance is that same float.
    EXPECT_EQ(ids_of(run(store->get_important(0.5f, 10))), (std::vector<std::string>{"old", "new", "mid"}));
    EXPECT_EQ(ids_of(run(store->get_important(0.35f, 10))), (std::vector<std::string>{"old", "new", "mid", "edge"}));
}

TEST_F(FileStore, SearchFindsTheQueryWhereverItStands) {
    auto store = open();
    // \xc3\x89 is É and \xc3\xa9 is é in UTF-8, written as bytes so that both cases of the letter
    // are plain to see.
    const std::pair<std::string_view, std::string_view> contents[] = {
        {"start", "xylophone at the start"},
        {"end", "ends with a zebra"},
        {"whole", "q"},
        {"overlap", "aaab aab"},
        {"unicode", "Grüße aus KÖLN, \xc3\x89t\xc3\xa9"},
        {"newline", "line one\nline two"},
    };
    for (const auto& [id, content] : contents) run(store->store(item(std::string(id), std::string(content))));
    struct Case {
        std::string_view query;
        std::set<std::string> found;
    };
    // "aab" starts at the second letter of "aaab", so a search that skips too far after a partial
    // match would miss it. "GRÜSSE" finds nothing because lower-casing gives "grüsse", not
    // "grüße". A newline counts as an ordinary character.
    const Case cases[] = {
        {"xylo", {"start"}},         {"zebra", {"end"}},        {"a zebra", {"end"}},
        {"Q", {"whole"}},             {"qq", {}},                {"aab", {"overlap"}},
        {"aaab aab", {"overlap"}},    {"aaab aabb", {}},         {"köln", {"unicode"}},
        {"GRÜSSE", {}},               {"grüße", {"unicode"}},    {"\xc3\xa9t\xc3\xa9", {"unicode"}},
        {"one\nline", {"newline"}},   {"e\nl", {"newline"}},     {"a", {"start", "end", "overlap", "unicode"}},
        {"ends with a zebra!", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto found = ids_of(run(store->search(std::string(c.query), 10)));
        // Compared as sets, since only membership matters here; the timestamps differ slightly, so
        // ranking would add noise.
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.found);
    }
}

TEST_F(FileStore, QueriesSharedOutAmongThreadsAnswerAsOne) {
    auto store = open();
    // Enough entries for several ranges; keys that tie across ranges.
    auto many = [](std::shared_ptr<FileMemoryStore> s) -> rt::Task<Result<void>> {
        rt::JoinSet<Result<void>> set;
        // Taken once, so items given the same minute offset have exactly equal timestamps.
        const UtcTime base = base::util::utc_now() - 24h;
        // Importance has 5 values and the timestamp 11, giving 55 combinations for 1200 items:
        // about 22 items share each key, and ties are certain to fall in different ranges.
        for (int i = 0; i < 1200; ++i) {
            MemoryItem m = item("id-" + std::to_string(i), "entry " + std::to_string(i % 7) + " of many",
                                static_cast<float>(i % 5) / 4.0f, {i % 3 == 0 ? "three" : "other"});
            m.timestamp = base + std::chrono::minutes(i % 11);
            set.spawn(s->store(std::move(m)));
            // At most 64 stores are in flight: once the set is full, one must finish before the
            // next is spawned.
            if (set.size() >= 64) {
                auto done = co_await set.join_next();
                // The outer result says whether the spawned task ran, the inner one whether its
                // store succeeded; both have to be checked.
                if (!*done) co_return done->error();
                if (!**done) co_return (*done)->error();
            }
        }
        while (auto done = co_await set.join_next()) {
            if (!*done) co_return done->error();
            if (!**done) co_return (*done)->error();
        }
        co_return base::ok();
    };
    // The concurrent stores reach the index in no fixed order, so the two sets of answers are
    // compared with each other and not with a written-out list.
    run(many(store));
    auto answers = [&] {
        std::vector<std::vector<std::string>> out;
        // Three answers are pushed for each limit, so index 0 is "entry 3" with limit 1 and index
        // 12 is "entry 3" with limit 5000, which exceeds the 1200 items and returns every match.
        for (std::uint64_t limit : {1u, 5u, 64u, 65u, 5000u}) {
            out.push_back(ids_of(run(store->search("entry 3", limit))));
            out.push_back(ids_of(run(store->search("", limit))));
            out.push_back(ids_of(run(store->search("absent", limit))));
        }
        return out;
    };
    const auto alone = answers();
    // One byte per thread makes the search split up as far as it will go. The first field repeats
    // the default so that only the split changes; the answers in "alone" were taken before it.
    TuningFor spread(FileMemoryStore::Tuning{FileMemoryStore::Tuning{}.journal_fold_floor, 1});
    EXPECT_EQ(answers(), alone);
    EXPECT_EQ(alone[0].size(), 1u);
    // The matches are i = 3, 10, and so on up to 1193, which is 171 of the 1200.
    EXPECT_EQ(alone[12].size(), 171u);  // "entry 3": i % 7 == 3
}

TEST_F(FileStore, SearchBySignaturesAnswersAsReadingEveryText) {
    auto store = open();
    // Texts of words from a small vocabulary (so that pieces recur across texts), some long, some in
    // other scripts and cases; queries cut from them at random places, and some found nowhere.
    const std::vector<std::string> words = {"alpha", "Beta", "gamma", "delta", "ÉPSILON", "zeta", "ēta", "θήτα", "iota",
                                            "kappa", "lambda", "mü", "nu", "xi", "omicron", "pi", "rho", "{sigma}",
                                            "tau", "upsilon", "phi", "chi", "psi", "omega", "\n", "0x1f"};
    // A fixed start makes the same build produce the same texts and queries each run, so a failure
    // can be repeated. It must not be 0, because shifts and exclusive-ors would then give 0 for
    // ever.
    std::uint64_t x = 88172645463325252ull;
    auto next = [&](std::uint64_t n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x % n;
    };
    std::vector<std::string> contents;
    const UtcTime base = base::util::utc_now();
    // This coroutine uses its captures by reference, so the lambda and the locals must live until
    // it finishes; run blocks until then. Stores go one at a time, which makes index order the
    // order of i.
    auto many = [&](std::shared_ptr<FileMemoryStore> s) -> rt::Task<Result<void>> {
        for (int i = 0; i < 1200; ++i) {
            std::string text;
            // About one text in ten has 400 words; the rest have 1 to 30. No text is empty, which
            // the random cuts below depend on.
            const std::uint64_t length = next(10) == 0 ? 400 : 1 + next(30);
            for (std::uint64_t w = 0; w < length; ++w) text += words[next(words.size())] + (next(7) == 0 ? "\n" : " ");
            contents.push_back(text);
            MemoryItem m = item("id-" + std::to_string(i), text, static_cast<float>(next(11)) / 10.0f);
            m.timestamp = base - std::chrono::hours(next(2000));  // equal keys tie exactly, in index order
            Result<void> stored = co_await s->store(std::move(m));
            if (!stored) co_return stored;
        }
        co_return base::ok();
    };
    run(many(store));
    // Fixed queries for the edges: empty, one to three letters, found nowhere, other scripts in
    // either case, and pieces that run across a space or a newline.
    std::vector<std::string> queries = {"", "a", "al", "alp", "lambda omega", "zzz", "Ω", "θή", "épsilon", "ÉPSILON",
                                        "mü nu", "{sigma} tau", "\nalpha", "pha be", "0x1f\n0x1f"};
    for (int i = 0; i < 300; ++i) {
        const std::string& text = contents[next(contents.size())];
        // Positions are bytes, so a cut may begin or end inside a multi-byte character; both ways
        // of searching must agree on such queries too. substr stops at the end of the text when
        // the length drawn is too long.
        const std::size_t from = next(text.size());
        queries.push_back(text.substr(from, 1 + next(i % 3 == 0 ? 120 : 12)));
    }
    auto answers = [&] {
        std::vector<std::vector<std::string>> out;
        for (const auto& q : queries) {
            for (std::uint64_t limit : {1u, 5u, 40u}) out.push_back(ids_of(run(store->search(q, limit))));
        }
        return out;
    };
    // Taken with the default tuning, before signatures are switched off below.
    const auto sifted = answers();
    std::vector<std::vector<std::string>> read_whole;
    {
        FileMemoryStore::Tuning every_text;
        every_text.search_signatures = false;
        // The tuning applies only inside this block, so the defaults are back before the
        // comparison starts.
        TuningFor reading(every_text);
        read_whole = answers();
    }
    ASSERT_EQ(sifted.size(), read_whole.size());
    std::size_t found = 0;
    for (std::size_t i = 0; i < sifted.size(); ++i) {
        // Each query was asked with three limits, so answers 0 to 2 belong to the first query, 3
        // to 5 to the second.
        SCOPED_TRACE(queries[i / 3]);
        EXPECT_EQ(sifted[i], read_whole[i]);
        found += sifted[i].empty() ? 0 : 1;
    }
    EXPECT_GT(found, sifted.size() / 2);  // most queries find something: the comparison says something
}

TEST_F(FileStore, EqualKeysKeepIndexOrder) {
    auto store = open();
    // One timestamp for all three, so recency and relevance tie exactly. The ids go in as c, a, b,
    // an order that sorting by id could not produce.
    UtcTime when = base::util::utc_now() - 1h;
    for (std::string id : {"c", "a", "b"}) {
        MemoryItem m = item(id, "same");
        m.timestamp = when;
        run(store->store(m));
    }
    EXPECT_EQ(ids_of(run(store->get_recent(3))), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(ids_of(run(store->search("same", 3))), (std::vector<std::string>{"c", "a", "b"}));
    // Small limits keep a running best-of; large ones sort every match: the same order either way.
    EXPECT_EQ(ids_of(run(store->search("same", 1000))), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(ids_of(run(store->get_recent(1000))), (std::vector<std::string>{"c", "a", "b"}));
    // "d" is an hour newer, so it goes ahead although it was stored last; the three that tie keep
    // their order behind it.
    MemoryItem newer = item("d", "same");
    run(store->store(newer));
    EXPECT_EQ(ids_of(run(store->get_recent(2))), (std::vector<std::string>{"d", "c"}));
    EXPECT_EQ(ids_of(run(store->get_recent(1000))), (std::vector<std::string>{"d", "c", "a", "b"}));
}

TEST_F(FileStore, MissingAndDamagedItemFiles) {
    auto store = open();
    run(store->store(item("gone", "shared word", 0.9f)));
    run(store->store(item("kept", "shared word", 0.1f)));
    // Removes the file behind the store's back while its index entry stays. Search passes over the
    // entry and retrieve finds nothing, yet count still reports 2, since it counts index entries.
    fs::remove(dir() / "items" / "gone.json");
    EXPECT_EQ(ids_of(run(store->search("shared", 2))), (std::vector<std::string>{"kept"}));
    EXPECT_FALSE(run(store->retrieve("gone")).has_value());
    EXPECT_EQ(run(store->count()), 2u);

    // Unlike a missing file, a damaged one is an error for any query that has to read it. Column 2
    // is the "n" where a quoted key should start.
    spill(dir() / "items" / "kept.json", "{not json");
    auto failed = attempt(store->search("shared", 2));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("line 1 column 2"), std::string::npos) << failed.error().message();
    EXPECT_FALSE(attempt(store->retrieve("kept")));
    // The rest of the store works on.
    run(store->store(item("more", "other")));
    // "kept" does not match "other", so its damaged file is never read and the search succeeds.
    EXPECT_EQ(ids_of(run(store->search("other", 2))), (std::vector<std::string>{"more"}));
}

TEST_F(FileStore, DeleteAndClear) {
    auto store = open();
    // Deleting an unknown id succeeds, and closing afterwards still writes an empty index.
    run(store->delete_("never-stored"));
    store.reset();
    EXPECT_EQ(slurp(dir() / "index.json"), "[]");

    store = open();
    run(store->store(item("x", "one")));
    run(store->store(item("", "empty id")));  // items/.json
    run(store->store(item("y", "two")));
    // Written after the store opened, so the cleanup of temporary files at opening has no part in
    // what happens to it.
    spill(dir() / "items" / "left.json.tmp", "partial");
    spill(dir() / "items" / "notes.txt", "mine");
    run(store->clear());
    EXPECT_EQ(run(store->count()), 0u);
    // Clearing removes files whose names end in .json, including the bare ".json" of the empty id,
    // and leaves all other files alone.
    EXPECT_EQ(names_in(dir() / "items"), (std::set<std::string>{"left.json.tmp", "notes.txt"}));
    store.reset();
    EXPECT_EQ(slurp(dir() / "index.json"), "[]");
}

TEST_F(FileStore, RefusesNonFiniteImportance) {
    auto store = open();
    run(store->store(item("good", "fine")));
    MemoryItem bad = item("bad", "broken");
    // JSON has no form for NaN, so the item cannot be written out. The refusal comes before any
    // file is made.
    bad.importance = std::numeric_limits<float>::quiet_NaN();
    auto stored = attempt(store->store(bad));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "Failed to serialize memory item: bad");
    EXPECT_FALSE(fs::exists(dir() / "items" / "bad.json"));
    store.reset();
    // A new open indexes item files the index lacks, so a count of 1 shows that neither an entry
    // nor a file of "bad" remained.
    EXPECT_EQ(run(open()->count()), 1u);
}

TEST_F(FileStore, PruneByAgeAndCount) {
    auto store = open();
    run(store->store(item("old-low", "a", 0.1f, {}, 24h * 40)));
    run(store->store(item("old-edge", "b", 0.3f, {}, 24h * 40)));  // importance equal to the minimum: kept
    run(store->store(item("new-low", "c", 0.1f, {}, 1h)));
    run(store->store(item("old-high", "d", 0.9f, {}, 24h * 40)));
    // The fields are the item limit, with 0 for none, the age in days and the minimum importance.
    // An item goes only if it is both too old and below the minimum: "new-low" is too young,
    // "old-high" too important, and only "old-low" is removed.
    EXPECT_EQ(run(store->prune(PruneConfig{0, 30, 0.3f})), 1u);
    EXPECT_EQ(run(store->count()), 3u);
    EXPECT_FALSE(fs::exists(dir() / "items" / "old-low.json"));

    run(store->store(item("p1", "e", 0.95f)));
    run(store->store(item("p2", "f", 0.2f, {}, 24h * 10)));
    // Five entries by relevance: p1 0.965, old-high 0.709, new-low 0.37, p2 0.355, old-edge 0.289.
    EXPECT_EQ(run(store->prune(PruneConfig{2, 30, 0.0f})), 3u);
    EXPECT_EQ(ids_of(run(store->search("", 10))), (std::vector<std::string>{"p1", "old-high"}));
    store.reset();
    store = open();
    EXPECT_EQ(run(store->count()), 2u);
    // A huge age reaches past the clock's span: nothing is old enough.
    EXPECT_EQ(run(store->prune(PruneConfig{0, std::numeric_limits<std::uint32_t>::max(), 1.0f})), 0u);
}

TEST_F(FileStore, DamagedIndexIsKeptAsideAndRebuilt) {
    {
        auto store = open();
        run(store->store(item("first", "alpha", 0.5f, {"t"}, 2h)));
        run(store->store(item("second", "beta", 0.5f, {}, 1h)));
    }
    // An item file that cannot be read. The rebuild has to pass over it and still recover the two
    // good ones.
    spill(dir() / "items" / "broken.json", "{\"id\":");
    // An index cut off in mid-entry. Nothing of it is usable, so tags, order and text must all
    // come from the item files.
    const std::string damaged = "[{\"id\":\"first\",\"content_lower\":";
    spill(dir() / "index.json", damaged);

    // Set up before the open, because the warning is logged while the store is opening.
    base::log::CaptureSink logs;
    auto store = open();
    EXPECT_EQ(run(store->count()), 2u);
    EXPECT_EQ(ids_of(run(store->get_recent(10))), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(ids_of(run(store->search_by_tags({"t"}, 10))), (std::vector<std::string>{"first"}));

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir())) {
        if (e.path().filename().string().starts_with("index.json.corrupt-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // The damaged bytes are kept unchanged under the new name.
    EXPECT_EQ(slurp(aside[0]), damaged);
    EXPECT_TRUE(fs::exists(dir() / "items" / "broken.json"));  // left for the user to look at
    // The rebuilt index is on disk already and reads back.
    auto entries = base::json::read<std::vector<IndexEntry>>(slurp(dir() / "index.json"));
    // The store is still open here, so the rebuilt index was written by the open itself, not by a
    // close.
    ASSERT_TRUE(entries) << entries.error().chain();
    EXPECT_EQ(entries->size(), 2u);

    bool warned = false;
    for (const auto& e : logs.events()) {
        if (e.level == base::log::Level::warn && e.message.find("could not be read") != std::string::npos) warned = true;
    }
    EXPECT_TRUE(warned);

    // A second damage in the same second gets a name of its own.
    store.reset();
    spill(dir() / "index.json", "garbage");
    EXPECT_EQ(run(open()->count()), 2u);
    int corrupt = 0;
    for (const auto& e : fs::directory_iterator(dir())) {
        if (e.path().filename().string().starts_with("index.json.corrupt-")) ++corrupt;
    }
    EXPECT_EQ(corrupt, 2);
}

// Every sync the store asks for waits here until the gate opens.
struct SyncGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::vector<std::string> synced;  // the files' names, in the order their syncs were asked for

    // The sync function is a plain static function with no argument for a gate, so it has to reach
    // one shared object.
    static SyncGate& the() {
        static SyncGate gate;
        return gate;
    }
    static bool sync(int fd, files::SyncKind) {
        std::error_code ec;
        // The handle's /proc entry gives the name the file has at this moment, so a file already
        // renamed into place shows its final name.
        std::string name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string();
        SyncGate& g = the();
        std::unique_lock lock(g.mutex);
        // Recorded before waiting, so the list shows the order of the requests even while all of
        // them are held.
        g.synced.push_back(std::move(name));
        // The condition covers both a wake-up without cause and a gate opened before this sync
        // arrived.
        g.opened.wait(lock, [&] { return g.open; });
        return true;
    }
    void let_through() {
        // The gate is never closed again and the list is never emptied, so in one process it can
        // hold back the syncs of a single test only.
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

struct HeldSyncs {
    HeldSyncs() { files::set_sync_function(&SyncGate::sync); }
    ~HeldSyncs() {
        // Waiting syncs are still inside the function, so they are let go before it is taken out
        // of use.
        SyncGate::the().let_through();
        files::set_sync_function(nullptr);
    }
};

TEST_F(FileStore, ChangesCompleteBeforeTheirSyncsAndClosingWaitsForThem) {
    HeldSyncs held;
    auto store = open();
    // The counts cover the whole process, so the test looks at differences, not totals.
    const auto before = FileMemoryStore::sync_counts();
    // The store completes while every sync is held: its files are written and renamed into place.
    auto storing = std::async(std::launch::async, [&] { run(store->store(item("m1", "written, not yet synced"))); });
    ASSERT_EQ(storing.wait_for(30s), std::future_status::ready) << "store waited for a sync";
    // Passes on any exception thrown on the other thread.
    storing.get();
    EXPECT_TRUE(fs::exists(dir() / "items" / "m1.json"));
    EXPECT_NE(slurp(dir() / "index.journal").find(R"("id":"m1")"), std::string::npos);
    EXPECT_EQ(ids_of(run(store->search("synced", 5))), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(FileMemoryStore::sync_counts().scheduled - before.scheduled, 2u);  // the item file, the journal

    // Closing waits until they are done.
    auto closing = std::async(std::launch::async, [&] { store.reset(); });
    // The close must still be waiting after 200 ms, as the gate is shut and two syncs are
    // outstanding.
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "closed with syncs outstanding";
    SyncGate::the().let_through();
    ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
    const auto after = FileMemoryStore::sync_counts();
    EXPECT_EQ(after.done - before.done, 2u);
    std::lock_guard lock(SyncGate::the().mutex);
    const auto& synced = SyncGate::the().synced;
    auto item_at = std::find(synced.begin(), synced.end(), "m1.json");
    auto journal_at = std::find(synced.begin(), synced.end(), "index.journal");
    ASSERT_NE(item_at, synced.end());
    EXPECT_LT(item_at, journal_at);  // the item before the journal line naming it
}

TEST_F(FileStore, OneStorePerDirectoryKeepsEveryItem) {
    // Two sessions opening one directory, the second spelling it otherwise.
    auto first = open();
    // The path "items/.." leads back to the store's own directory, so a store is recognised by
    // where its path leads, not by its spelling.
    auto second = run(FileMemoryStore::open(dir() / "items" / ".."));
    EXPECT_EQ(first.get(), second.get());
    // The writes alternate, so two separate indexes of the same directory would each miss the
    // other's 20 items.
    for (int i = 0; i < 20; ++i) {
        run(first->store(item("first-" + std::to_string(i), "from the first session")));
        run(second->store(item("second-" + std::to_string(i), "from the second session")));
    }
    EXPECT_EQ(run(first->count()), 40u);
    first.reset();
    // The store closes only when the last handle goes. Both have to be reset before the reopen can
    // read from disk.
    second.reset();
    auto reopened = open();
    EXPECT_EQ(run(reopened->count()), 40u);
    EXPECT_EQ(run(reopened->search("second session", 100)).size(), 20u);
    EXPECT_EQ(run(reopened->search("first session", 100)).size(), 20u);
}

TEST_F(FileStore, StaleTemporaryFilesAreRemovedAtOpen) {
    {
        auto store = open();
        run(store->store(item("kept", "x")));
    }
    // What is removed is index.json or an item's .json name followed by .tmp, with or without
    // eight lower-case hex digits between. "nothex12" is not hex and "ABCDEF12" is upper case, so
    // both stay, as do names without .json.
    const std::pair<std::string_view, bool> files[] = {
        // path under the store directory, removed at open
        {"index.json.tmp", true},
        {"index.json.1a2b3c4d.tmp", true},
        {"items/kept.json.tmp", true},
        {"items/a_b.json.deadbeef.tmp", true},
        {"items/.json.0123abcd.tmp", true},
        {"index.json.corrupt-20260101T000000Z", false},
        {"other.json.1a2b3c4d.tmp", false},  // not index.json's
        {"notes.tmp", false},
        {"items/notes.txt", false},
        {"items/draft.tmp", false},
        {"items/x.json.nothex12.tmp", false},
        {"items/x.json.ABCDEF12.tmp", false},
    };
    // Written while no store is open, because the cleanup happens at opening and only when the
    // store is alone.
    for (const auto& [path, removed] : files) spill(dir() / path, "partial");
    auto store = open();
    for (const auto& [path, removed] : files) EXPECT_EQ(fs::exists(dir() / path), !removed) << path;
    EXPECT_EQ(run(store->count()), 1u);
    EXPECT_EQ(run(store->retrieve("kept"))->content, "x");
}

TEST_F(FileStore, AClosedStoreLeavesTheDirectoryToTheNextOpen) {
    // Each store holds the items directory's lock shared while open; once closed, the next store to
    // open is alone at once, even while the closed one's background syncer is still winding down.
    for (int round = 0; round < 20; ++round) {
        auto store = open();
        run(store->store(item("m" + std::to_string(round), "kept")));
        store.reset();
        // A flock belongs to each separate open of a directory, so this handle conflicts with a
        // store's lock even inside one process.
        files::Fd items(::open((dir() / "items").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(items);
        // An exclusive lock is refused while anyone holds a shared one, and LOCK_NB turns waiting
        // into a failure.
        ASSERT_EQ(::flock(items.get(), LOCK_EX | LOCK_NB), 0) << "round " << round << ": still held after closing";
        // Released before the next open, which would otherwise find the directory in use.
        ASSERT_EQ(::flock(items.get(), LOCK_UN), 0);
        // Only a store that is alone clears temporary files, so the disappearance of this one
        // shows that the next store had the directory to itself.
        spill(dir() / "index.json.1a2b3c4d.tmp", "partial");
        auto next = open();
        EXPECT_FALSE(fs::exists(dir() / "index.json.1a2b3c4d.tmp")) << "round " << round;
    }
}

TEST_F(FileStore, ItemFilesTheIndexLacksAreIndexedAtOpen) {
    {
        auto store = open();
        run(store->store(item("a", "alpha", 0.5f, {}, 2h)));
        run(store->store(item("b", "beta", 0.5f, {}, 1h)));
    }
    // Left by a store stopped between writing the item and indexing it; and a file that does not read.
    MemoryItem lost = item("c", "Gamma ray", 0.8f, {"late"}, 3h);
    spill(dir() / "items" / "c.json", base::json::write_pretty(lost));
    spill(dir() / "items" / "broken.json", "{\"id\":");

    base::log::CaptureSink logs;
    auto store = open();
    EXPECT_EQ(run(store->count()), 3u);
    EXPECT_EQ(ids_of(run(store->search("GAMMA", 5))), (std::vector<std::string>{"c"}));
    EXPECT_EQ(ids_of(run(store->search_by_tags({"late"}, 5))), (std::vector<std::string>{"c"}));
    EXPECT_EQ(ids_of(run(store->get_recent(5))), (std::vector<std::string>{"b", "a", "c"}));
    store.reset();

    auto entries = base::json::read<std::vector<IndexEntry>>(slurp(dir() / "index.json"));
    ASSERT_TRUE(entries) << entries.error().chain();
    ASSERT_EQ(entries->size(), 3u);
    // A recovered item is added after the entries already there, even though it is the oldest.
    EXPECT_EQ((*entries)[2], IndexEntry::from_item(lost));
    EXPECT_TRUE(fs::exists(dir() / "items" / "broken.json"));  // left for the user to look at
    int skipped = 0;
    for (const auto& e : logs.events()) {
        if (e.level == base::log::Level::warn && e.message.find("broken.json") != std::string::npos) ++skipped;
    }
    // The open reports the unreadable file once and goes on; it does not fail.
    EXPECT_EQ(skipped, 1);
    // Indexed once: the next open finds nothing missing.
    EXPECT_EQ(run(open()->count()), 3u);
}

TEST_F(FileStore, WhatAStoreReturnedSurvivesItsProcessStopping) {
    // A process that stops leaves the directory as it is at that moment: a copy taken while the
    // store is open stands for it.
    auto store = open();
    run(store->store(item("one", "first", 0.5f, {}, 3h)));
    run(store->store(item("two", "second", 0.5f, {}, 2h)));
    // The five changes leave two items: "one" is deleted, and the later store of "two" replaces
    // its entry in place, so the index order is two, three.
    run(store->delete_("one"));
    run(store->store(item("three", "third", 0.5f, {}, 1h)));
    run(store->store(item("two", "second again", 0.5f, {}, 2h)));
    const fs::path copy = tree_.root() / "copy";
    // No fold has happened yet, so the changes are held in the copied journal and the item files,
    // not in an index.json.
    fs::copy(dir(), copy, fs::copy_options::recursive);
    store.reset();
    {
        // And a line it was in the middle of writing.
        std::ofstream journal(copy / "index.journal", std::ios::app | std::ios::binary);
        // The line ends in mid-string with no newline. Recovery must drop it and still apply the
        // complete lines before it.
        journal << R"({"put":{"id":"half","content_lower":"cut sh)";
    }
    auto recovered = run(FileMemoryStore::open(copy));
    EXPECT_EQ(ids_of(run(recovered->get_recent(10))), (std::vector<std::string>{"three", "two"}));
    EXPECT_EQ(run(recovered->retrieve("two"))->content, "second again");
    // Checks that a change written after the cut-off line is kept whole and not joined to the
    // fragment.
    run(recovered->store(item("four", "fourth")));
    recovered.reset();
    auto entries = base::json::read<std::vector<IndexEntry>>(slurp(copy / "index.json"));
    ASSERT_TRUE(entries) << entries.error().chain();
    std::vector<std::string> ids;
    for (const auto& e : *entries) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"two", "three", "four"}));
    // No journal is left: closing folded it into index.json.
    EXPECT_EQ(names_in(copy), (std::set<std::string>{"index.json", "items"}));
}

TEST_F(FileStore, ChangesReachTheJournalAndIndexJsonWhenItOutgrowsIt) {
    auto store = open();
    run(store->store(item("one", "first")));
    EXPECT_FALSE(fs::exists(dir() / "index.json"));
    EXPECT_TRUE(fs::exists(store->journal_path()));

    // With a floor of 0, a journal is folded as soon as it is larger than index.json. The default
    // floor kept the small journal of the first store from being folded.
    TuningFor floor(FileMemoryStore::Tuning{0, FileMemoryStore::Tuning{}.search_bytes_per_thread});
    run(store->store(item("two", "second")));  // the journal is now larger than index.json (none)
    EXPECT_FALSE(fs::exists(store->journal_path()));
    auto entries = base::json::read<std::vector<IndexEntry>>(slurp(dir() / "index.json"));
    ASSERT_TRUE(entries) << entries.error().chain();
    EXPECT_EQ(entries->size(), 2u);
}

TEST_F(FileStore, ConcurrentStoresAllReachTheIndex) {
    auto store = open();
    constexpr int kTasks = 200;
    // The store is passed as a parameter, which the coroutine keeps a copy of, so it needs nothing
    // from the lambda object itself.
    auto many = [](std::shared_ptr<FileMemoryStore> s) -> rt::Task<Result<void>> {
        rt::JoinSet<Result<void>> set;
        for (int i = 0; i < kTasks; ++i) {
            MemoryItem m = MemoryItem::create("item " + std::to_string(i)).with_tag(i % 2 ? "odd" : "even");
            m.id = "id-" + std::to_string(i);
            // All 200 stores are spawned at once; an index update lost between two of them would
            // show in the count.
            set.spawn(s->store(std::move(m)));
        }
        while (auto done = co_await set.join_next()) {
            if (!*done) co_return done->error();
            if (!**done) co_return (*done)->error();
        }
        co_return base::ok();
    };
    run(many(store));
    EXPECT_EQ(run(store->count()), static_cast<std::uint64_t>(kTasks));
    store.reset();
    auto reopened = open();
    // Asked again after a reopen, so entries must have reached the disk and not only the index in
    // memory.
    EXPECT_EQ(run(reopened->count()), static_cast<std::uint64_t>(kTasks));
    EXPECT_EQ(run(reopened->search_by_tags({"odd"}, 1000)).size(), static_cast<std::size_t>(kTasks / 2));
    EXPECT_EQ(names_in(dir()), (std::set<std::string>{"index.json", "items"}));
    EXPECT_EQ(names_in(dir() / "items").size(), static_cast<std::size_t>(kTasks));
}

TEST_F(FileStore, ItemsWrittenIntoFilesMadeAheadLeaveNothingBehind) {
    // Opens a store and closes it at once, only to have the items directory created for the check.
    if (open(); !unnamed_files_supported(dir() / "items")) GTEST_SKIP() << "no files without names here";
    // Named by the handle itself, and through the handle's /proc entry as where that is refused.
    struct Restore {
        // The setting is shared by the process and the loop ends with it off. The destructor
        // restores it even when an assertion returns early.
        ~Restore() { files::set_naming_by_handle(true); }
    } restore;
    for (const bool by_handle : {true, false}) {
        SCOPED_TRACE(by_handle ? "named by the handle" : "named through /proc");
        // Each way of naming starts from an empty directory; no store is open between rounds.
        fs::remove_all(dir());
        files::set_naming_by_handle(by_handle);
        auto store = open();
        std::vector<MemoryItem> stored;
        for (int i = 0; i < 6; ++i) {
            stored.push_back(item("m" + std::to_string(i), "item number " + std::to_string(i)));
            run(store->store(stored.back()));
        }
        // A link cannot be made over a name that exists, so replacing an item takes more than
        // naming a new file.
        stored[0] = item("m0", "replaced: the name was taken");
        run(store->store(stored[0]));
        ASSERT_TRUE(wait_for_unnamed_files(dir() / "items")) << "no file was made ahead";
        // Files made ahead exist by now but have no names, so the directory lists only the six
        // items.
        EXPECT_EQ(names_in(dir() / "items"),
                  (std::set<std::string>{"m0.json", "m1.json", "m2.json", "m3.json", "m4.json", "m5.json"}));
        for (const auto& m : stored) {
            EXPECT_EQ(slurp(dir() / "items" / (m.id + ".json")), base::json::write_pretty(m)) << m.id;
            EXPECT_EQ(run(store->retrieve(m.id)), std::optional<MemoryItem>(m));
        }
        store.reset();
        // A file without a name vanishes when its last handle closes, so none held means that none
        // is left on disk either.
        EXPECT_EQ(unnamed_files_held(dir() / "items"), 0u) << "closing kept files made ahead open";
        EXPECT_EQ(names_in(dir() / "items").size(), 6u);
        EXPECT_EQ(run(open()->count()), 6u);
    }
}

// The store's directories replaced under an open store: items go on being named where the path
// leads now, not into the directory the store opened.
TEST_F(FileStore, ItemsGoWhereThePathLeadsWhenTheDirectoryWasReplaced) {
    auto store = open();
    if (!unnamed_files_supported(dir() / "items")) GTEST_SKIP() << "no files without names here";
    run(store->store(item("first", "before the directory goes")));
    ASSERT_TRUE(wait_for_unnamed_files(dir() / "items"));
    store->wait_synced();
    // The files made ahead belong to the directory removed here. The new one has the same path but
    // is a different directory.
    fs::remove_all(dir() / "items");
    fs::create_directories(dir() / "items");
    MemoryItem second = item("second", "after it came back");
    run(store->store(second));
    // Read through the path, so an item named inside the old directory would not be found.
    EXPECT_EQ(slurp(dir() / "items" / "second.json"), base::json::write_pretty(second));
    EXPECT_EQ(run(store->retrieve("second")), std::optional<MemoryItem>(second));
}

TEST_F(FileStore, AForkedChildNeverWritesIntoItsParentsFilesMadeAhead) {
    auto store = open();
    if (!unnamed_files_supported(dir() / "items")) GTEST_SKIP() << "no files without names here";
    run(store->store(item("before", "stored before the fork")));
    ASSERT_TRUE(wait_for_unnamed_files(dir() / "items"));
    // Nothing of the store's is at work when the process forks: the syncs are done, and the job
    // making files has let go of its lock.
    store->wait_synced();
    std::this_thread::sleep_for(50ms);
    // A fork copies only the calling thread. A lock held by another thread at that moment would
    // stay locked in the child for ever.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so neither the rest of the test nor the destructors of the
    // objects it inherited run in it.
    if (child == 0) {
        // The child goes on with the store object it inherited, as a forked program may.
        Result<Result<void>> stored = rt::block_on(store->store(item("child", "stored by the child")));
        ::_exit(stored && *stored ? 0 : 1);
    }
    int status = 0;
    pid_t ended = 0;
    // Up to 30 seconds without blocking, so a stuck child fails the test instead of hanging it.
    for (int i = 0; i < 3000 && ended == 0; ++i) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not finish its store";
    }
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Parent and child inherited the same open files. Had the child written into one of them, an
    // item of the parent's could share its content; each must read back exactly as stored.
    MemoryItem first = item("parent-1", "stored by the parent after the fork");
    MemoryItem second = item("parent-2", "and one more");
    run(store->store(first));
    run(store->store(second));
    EXPECT_EQ(run(store->retrieve("parent-1")), std::optional<MemoryItem>(first));
    EXPECT_EQ(run(store->retrieve("parent-2")), std::optional<MemoryItem>(second));
    // The parent's store never saw this item being stored; it finds it by its file name in the
    // shared directory.
    auto childs = run(store->retrieve("child"));
    ASSERT_TRUE(childs.has_value());
    EXPECT_EQ(childs->content, "stored by the child");
}

TEST_F(FileStore, AJournalFoldedAwayByAnotherProcessIsNotWrittenThroughAgain) {
    auto store = open();
    MemoryItem one = item("one", "first");
    run(store->store(one));
    // The store has written to this journal and may still hold it open, the situation the test
    // needs.
    ASSERT_TRUE(fs::exists(store->journal_path()));
    {
        // Another process folds the journal into index.json and starts a new one, under the
        // directory's lock, as stores do.
        files::Fd d(::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The exclusive lock keeps other stores from changing the index between the steps below.
        ASSERT_EQ(::flock(d.get(), LOCK_EX), 0);
        spill(dir() / "index.json", base::json::write(std::vector<IndexEntry>{IndexEntry::from_item(one)}));
        // Removes only the name. Writes through a handle opened earlier would still succeed, but
        // into a file nobody can find.
        fs::remove(store->journal_path());
        MemoryItem theirs = item("theirs", "from the other process");
        spill(dir() / "items" / "theirs.json", base::json::write_pretty(theirs));
        spill(store->journal_path(), IndexChange::put(IndexEntry::from_item(theirs)).journal_line());
        // Given back before the next store, which needs the same lock.
        ASSERT_EQ(::flock(d.get(), LOCK_UN), 0);
    }
    run(store->store(item("two", "second")));
    // The change is in the journal at its path, where other processes read it, not in the one removed.
    const std::string journal = slurp(store->journal_path());
    EXPECT_NE(journal.find(R"("id":"theirs")"), std::string::npos) << journal;
    EXPECT_NE(journal.find(R"("id":"two")"), std::string::npos) << journal;
    // "one" is in index.json now. Finding it here would mean the removed journal had been carried
    // over.
    EXPECT_EQ(journal.find(R"("id":"one")"), std::string::npos) << journal;
    // One entry from index.json, one from the other process's journal line and the new one make 3,
    // so the store read both files again.
    EXPECT_EQ(run(store->count()), 3u);
}

}  // namespace
}  // namespace zelvor::memory
