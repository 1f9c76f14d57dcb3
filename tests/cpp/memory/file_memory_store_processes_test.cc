// The file store across processes: writers killed at random moments lose no item whose store had
// returned, and processes sharing a directory keep each other's items. The child processes run this
// test binary again, with StoreChild.StoresAndReports as their only test.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "memory/file_memory_store.h"
#include "support/temp_tree.h"

extern char** environ;

namespace zelvor::memory::process_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Result;

constexpr const char* kChildDir = "ZELVOR_MEMORY_CHILD_DIR";
constexpr const char* kChildReport = "ZELVOR_MEMORY_CHILD_REPORT_FD";
constexpr const char* kChildPrefix = "ZELVOR_MEMORY_CHILD_PREFIX";
constexpr const char* kChildItems = "ZELVOR_MEMORY_CHILD_ITEMS";
constexpr const char* kChildInFlight = "ZELVOR_MEMORY_CHILD_IN_FLIGHT";
constexpr const char* kChildFoldFloor = "ZELVOR_MEMORY_CHILD_FOLD_FLOOR";
constexpr const char* kChildHold = "ZELVOR_MEMORY_CHILD_HOLD";
constexpr const char* kChildExitOpen = "ZELVOR_MEMORY_CHILD_EXIT_OPEN";

template <typename T>
T must(rt::Task<Result<T>> task) {
    Result<Result<T>> out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    if (!*out) throw std::runtime_error(out->error().chain());
    if constexpr (!std::is_void_v<T>) return std::move(**out);
}

void tell(int fd, std::string line) {
    line += '\n';
    // Lines shorter than a pipe's atomic write size never interleave.
    (void)!::write(fd, line.data(), line.size());
}

rt::Task<Result<void>> store_every(std::shared_ptr<FileMemoryStore> store, std::string prefix, int from, int step,
                                   int items, int report) {
    for (int i = from; i < items; i += step) {
        MemoryItem m = MemoryItem::create(prefix + " wrote item " + std::to_string(i)).with_tag(prefix);
        m.id = prefix + "-" + std::to_string(i);
        std::string id = m.id;
        auto stored = co_await store->store(std::move(m));
        if (!stored) co_return stored.error();
        tell(report, id);  // only once the store has returned
    }
    co_return base::ok();
}

rt::Task<Result<void>> store_all(std::shared_ptr<FileMemoryStore> store, std::string prefix, int items, int in_flight,
                                 int report) {
    rt::JoinSet<Result<void>> set;
    for (int k = 0; k < in_flight; ++k) set.spawn(store_every(store, prefix, k, in_flight, items, report));
    while (auto done = co_await set.join_next()) {
        if (!*done) co_return done->error();
        if (!**done) co_return (*done)->error();
    }
    co_return base::ok();
}

// The child's side: opens the store, stores items with several stores in flight, reports each id
// whose store returned, then (when asked) holds the store open until its standard input closes.
TEST(StoreChild, StoresAndReports) {
    const char* dir = std::getenv(kChildDir);
    if (dir == nullptr) GTEST_SKIP() << "runs in the child processes of the tests beside it";
    const int report = std::atoi(std::getenv(kChildReport));
    const std::string prefix = std::getenv(kChildPrefix);
    if (const char* floor = std::getenv(kChildFoldFloor)) {
        FileMemoryStore::Tuning tuning;
        tuning.journal_fold_floor = std::strtoull(floor, nullptr, 10);
        FileMemoryStore::set_tuning(tuning);
    }
    auto store = must(FileMemoryStore::open(dir));
    tell(report, "open");
    must(store_all(store, prefix, std::atoi(std::getenv(kChildItems)), std::atoi(std::getenv(kChildInFlight)), report));
    tell(report, "stored");
    if (std::getenv(kChildHold) != nullptr) {
        char c = 0;
        while (::read(0, &c, 1) > 0) {
        }
    }
    if (std::getenv(kChildExitOpen) != nullptr) {
        // The process ends with the store still open, as a program that never lets go of it does.
        new std::shared_ptr<FileMemoryStore>(store);
        std::exit(0);
    }
    store.reset();
    tell(report, "closed");
}

struct Child {
    pid_t pid = -1;
    int report = -1;   // what the child reports, a line at a time
    int release = -1;  // closing it lets a holding child go on
};

struct ChildOptions {
    std::string prefix;
    int items = 100;
    int in_flight = 4;
    std::optional<std::uint64_t> fold_floor;
    bool hold = false;
    bool exit_open = false;
};

Child start_child(const fs::path& dir, const ChildOptions& o) {
    int report[2];
    int input[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Everything the child needs is made before fork(): after it, only calls safe in a child of a
    // threaded process.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ZELVOR_MEMORY_CHILD_", 20) != 0) env.emplace_back(*e);
    }
    env.push_back(std::string(kChildDir) + "=" + dir.string());
    env.push_back(std::string(kChildReport) + "=" + std::to_string(report[1]));
    env.push_back(std::string(kChildPrefix) + "=" + o.prefix);
    env.push_back(std::string(kChildItems) + "=" + std::to_string(o.items));
    env.push_back(std::string(kChildInFlight) + "=" + std::to_string(o.in_flight));
    if (o.fold_floor) env.push_back(std::string(kChildFoldFloor) + "=" + std::to_string(*o.fold_floor));
    if (o.hold) env.push_back(std::string(kChildHold) + "=1");
    if (o.exit_open) env.push_back(std::string(kChildExitOpen) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=StoreChild.StoresAndReports";
    char* argv[] = {self.data(), filter.data(), nullptr};

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(input[0], 0);
        ::fcntl(report[1], F_SETFD, 0);
        // Whatever the child prints stays out of this test's output.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(input[0]);
    return {pid, report[0], input[1]};
}

// Reads the child's lines until one passes `stop` (or, with none, until it closes its end).
std::vector<std::string> read_lines(int fd, const std::function<bool(const std::string&)>& stop = {}) {
    std::vector<std::string> lines;
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                partial += buf[i];
                continue;
            }
            lines.push_back(std::move(partial));
            partial.clear();
            if (stop && stop(lines.back())) return lines;
        }
    }
    return lines;
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool is_report_of_item(const std::string& line) {
    return line != "open" && line != "stored" && line != "closed";
}

std::function<bool(const std::string&)> line_is(std::string expected) {
    return [expected = std::move(expected)](const std::string& line) { return line == expected; };
}

std::vector<std::string> temporary_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().extension() == ".tmp") out.push_back(e.path().string());
    }
    return out;
}

// Every id is in the store: indexed, and its item readable.
void expect_all_stored(const fs::path& dir, const std::set<std::string>& ids) {
    auto store = must(FileMemoryStore::open(dir));
    std::set<std::string> indexed;
    for (const auto& item : must(store->get_recent(1'000'000))) indexed.insert(item.id);
    std::size_t lost = 0;
    for (const auto& id : ids) {
        if (indexed.count(id) == 0 || !must(store->retrieve(id)).has_value()) {
            ++lost;
            ADD_FAILURE() << "lost " << id;
        }
    }
    EXPECT_EQ(lost, 0u) << "of " << ids.size();
}

class StoreProcesses : public ::testing::Test {
protected:
    fs::path dir() const { return tree_.root() / "mem"; }
    testing::TempTree tree_;
};

TEST_F(StoreProcesses, WritersKilledAtRandomMomentsLoseNoStoredItem) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Every fourth child is killed any time from its start (while it opens the store, too); the
    // others after their first item is stored, up to after they have closed the store. A small
    // journal limit makes the index fold often, so kills land in folds too.
    std::uniform_int_distribution<int> delay_ms(0, 300);
    std::set<std::string> stored;
    int killed = 0;
    constexpr int kRounds = 14;
    for (int round = 0; round < kRounds; ++round) {
        Child child = start_child(dir(), {"r" + std::to_string(round), 300, 6, 16 * 1024, false});
        std::vector<std::string> lines;
        if (round % 4 != 0) lines = read_lines(child.report, is_report_of_item);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        ::kill(child.pid, SIGKILL);
        if (wait_exit(child.pid) == 128 + SIGKILL) ++killed;
        ::close(child.release);
        for (auto& line : read_lines(child.report)) lines.push_back(std::move(line));
        for (auto& line : lines) {
            if (is_report_of_item(line)) stored.insert(std::move(line));
        }
        ::close(child.report);
        if (round % 5 == 4) expect_all_stored(dir(), stored);
    }
    expect_all_stored(dir(), stored);
    EXPECT_GT(stored.size(), 0u);
    // The last open was alone: nothing temporary is left, and closing left index.json whole.
    EXPECT_EQ(temporary_files(dir()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir() / "index.journal"));
    std::printf("%zu items stored by %d children, %d of them killed\n", stored.size(), kRounds, killed);
}

TEST_F(StoreProcesses, ProcessesSharingADirectoryKeepEachOthersItems) {
    auto store = must(FileMemoryStore::open(dir()));
    // Another process's write may be under way: a store that is not alone leaves temporary files.
    std::ofstream(dir() / "index.json.0badc0de.tmp") << "partial";

    Child a = start_child(dir(), {"a", 150, 4, std::nullopt, true});
    Child b = start_child(dir(), {"b", 150, 4, std::nullopt, true});
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        MemoryItem m = MemoryItem::create("parent item " + std::to_string(i));
        m.id = "p-" + std::to_string(i);
        must(store->store(m));
        ids.insert(m.id);
    }
    for (Child* c : {&a, &b}) {
        for (auto& line : read_lines(c->report, line_is("stored"))) {
            if (is_report_of_item(line)) ids.insert(std::move(line));
        }
    }
    ASSERT_EQ(ids.size(), 400u);
    // The others' items are seen here, while all three are open.
    EXPECT_EQ(must(store->count()), 400u);
    EXPECT_EQ(must(store->search_by_tags({"a"}, 1000)).size(), 150u);
    EXPECT_TRUE(fs::exists(dir() / "index.json.0badc0de.tmp"));

    for (Child* c : {&a, &b}) {
        ::close(c->release);
        EXPECT_EQ(read_lines(c->report, line_is("closed")).back(), "closed");
        EXPECT_EQ(wait_exit(c->pid), 0);
        ::close(c->report);
    }
    store.reset();  // the last to close writes index.json whole
    EXPECT_FALSE(fs::exists(dir() / "index.journal"));
    auto entries = base::json::read<std::vector<IndexEntry>>(tree_.read("mem/index.json"));
    ASSERT_TRUE(entries) << entries.error().chain();
    EXPECT_EQ(entries->size(), 400u);
    expect_all_stored(dir(), ids);
    EXPECT_EQ(temporary_files(dir()), std::vector<std::string>{});  // that open was alone
}

TEST_F(StoreProcesses, AStoreStillOpenWhenItsProcessEndsLeavesIndexJsonWhole) {
#if defined(__SANITIZE_ADDRESS__)
    // The child leaves its store open on purpose; the leak checker would fail its exit for that.
    GTEST_SKIP() << "the child's store is leaked on purpose, which the leak checker reports";
#endif
    ChildOptions options{"left", 50, 4, std::nullopt, false};
    options.exit_open = true;
    Child child = start_child(dir(), options);
    std::set<std::string> ids;
    for (auto& line : read_lines(child.report)) {
        if (is_report_of_item(line)) ids.insert(std::move(line));
    }
    EXPECT_EQ(wait_exit(child.pid), 0);
    ::close(child.report);
    ::close(child.release);
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_FALSE(fs::exists(dir() / "index.journal"));
    auto entries = base::json::read<std::vector<IndexEntry>>(tree_.read("mem/index.json"));
    ASSERT_TRUE(entries) << entries.error().chain();
    std::set<std::string> indexed;
    for (const auto& e : *entries) indexed.insert(e.id);
    EXPECT_EQ(indexed, ids);
}

}  // namespace
}  // namespace zelvor::memory::process_tests
