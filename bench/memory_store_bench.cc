// The file memory store at scale, as sessions use it: one store at a time (a tool turn stores its
// result and waits for it), reopening, the agent memory's recall, and the memory an open store
// holds, at each size given (10,000 and 100,000 items of about 2 KB by default) so that the growth
// with the number of items shows.
//
//     bench/memory_store.sh [BUILD_DIR] [SIZES] [RUNS]
//     bench_memory_store [sizes, comma-separated] [runs]
//     bench_memory_store --measure-open DIR     (what the benchmark runs to measure memory)
//     bench_memory_store --fill DIR N           (a store of N items to profile with)
//
// Prints min and median per operation, then two lines a script can read:
//     headline n=<N_max> store_one_ms=<median> first_store_ms=<median of the first after reopening>
//              remember_100k_ms=<median> reopen_ms=<median> recall_ms=<worst median>
//              held_ratio=<open store's memory / index.json size>
//              peak_ratio=<peak while opening / index.json size>
//     scaling store_one=<t(N_max)/t(N_min)> reopen=<..> recall_similar=<..> recall_by_tags=<..> items=<N_max/N_min>
// Targets at 100,000 items of 2 KB: one more store within 5 ms (median), the first after reopening
// too, reopen within 1 s, recall within 50 ms, an open store within 3 × the index's size in memory.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "core/memory/agent_memory.h"
#include "memory/file_memory_store.h"

namespace {

namespace fs = std::filesystem;
using zelvor::base::Result;
using zelvor::core::memory::AgentMemory;
using zelvor::memory::FileMemoryStore;
using zelvor::memory::MemoryItem;
using Clock = std::chrono::steady_clock;

// Stores in flight while filling the store (filling is set-up, not a headline figure).
constexpr std::size_t kInFlight = 256;
constexpr std::size_t kItemBytes = 2048;

template <typename T>
T must(Result<Result<T>> out) {
    if (!out) throw std::runtime_error(out.error().chain());
    if (!*out) throw std::runtime_error(out->error().chain());
    if constexpr (!std::is_void_v<T>) return std::move(**out);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Stats {
    double min = 0;
    double median = 0;
};

Stats summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2]};
}

// Kilobytes of the process's resident set ("VmRSS") or its peak ("VmHWM").
std::size_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    }
    return 0;
}

// Starts a new peak from the current resident set.
void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// About 2 KB of words, the same for the same i: a tool's output as the memory keeps it.
std::string filler(std::size_t i, std::size_t bytes) {
    static const char* const words[] = {"alpha", "build", "cache", "delta", "error", "fixed", "graph", "heap",
                                        "index", "json",  "kernel", "lambda", "merge", "node", "option", "parse",
                                        "query", "range", "stack", "token", "unit",  "value", "write", "yield"};
    std::string out;
    out.reserve(bytes + 16);
    std::uint64_t x = i * 2654435761u + 12345;
    while (out.size() < bytes) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        out += words[(x >> 33) % (sizeof(words) / sizeof(words[0]))];
        out += (x >> 20) % 9 == 0 ? '\n' : ' ';
    }
    return out;
}

MemoryItem bench_item(std::size_t i) {
    std::string head = "Success: fix failing test " + std::to_string(i) + " in module m" + std::to_string(i % 100) +
                       "\nTools: read, edit, bash\nResult: tests pass; touched src/m" + std::to_string(i % 100) +
                       "/file" + std::to_string(i % 37) + ".cc\n";
    MemoryItem item = MemoryItem::create(head + filler(i, kItemBytes - head.size()));
    item = std::move(item).with_importance(static_cast<float>(i % 10) / 10.0f).with_tag(i % 2 ? "failure" : "success");
    item = std::move(item).with_tag("mod" + std::to_string(i % 10));
    item.timestamp -= std::chrono::minutes(i % 5000);
    return item;
}

// Stores items [from, to) with at most `window` stores in flight.
zelvor::rt::Task<Result<void>> store_all(std::shared_ptr<FileMemoryStore> store, std::size_t from, std::size_t to,
                                         std::size_t window) {
    zelvor::rt::JoinSet<Result<void>> set;
    std::size_t running = 0;
    for (std::size_t i = from; i < to; ++i) {
        set.spawn(store->store(bench_item(i)));
        if (++running < window) continue;
        auto done = co_await set.join_next();
        --running;
        if (!*done) co_return done->error();
        if (!**done) co_return (*done)->error();
    }
    while (auto done = co_await set.join_next()) {
        if (!*done) co_return done->error();
        if (!**done) co_return (*done)->error();
    }
    co_return zelvor::base::ok();
}

std::vector<std::string> ids_of(const std::vector<MemoryItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

struct SizeFigures {
    double store_one = 0;
    double first_store = 0;  // the first one after reopening
    double remember = 0;
    double reopen = 0;
    double recall_similar = 0;
    double recall_by_tags = 0;
    double held_ratio = 0;
    double peak_ratio = 0;
};

void print(const char* what, std::size_t n, Stats s, const char* unit, double scale) {
    std::printf("%-36s n=%-7zu min=%10.3f %s  median=%10.3f %s\n", what, n, s.min * scale, unit, s.median * scale, unit);
    std::fflush(stdout);
}

struct Query {
    const char* name;
    std::function<zelvor::rt::Task<Result<std::vector<MemoryItem>>>(AgentMemory&)> call;
    bool similar;
};

const std::vector<Query>& queries() {
    static const std::vector<Query> all = {
        {"recall_similar 'module m42' (1%)", [](AgentMemory& m) { return m.recall_similar("MODULE M42\n", 5); }, true},
        {"recall_similar 'tests pass' (all)", [](AgentMemory& m) { return m.recall_similar("tests pass", 5); }, true},
        {"recall_similar 'absent' (none)", [](AgentMemory& m) { return m.recall_similar("no such text", 5); }, true},
        {"recall_by_tags mod7 (10%)", [](AgentMemory& m) { return m.recall_by_tags({"mod7"}, 5); }, false},
        {"recall_by_tags failure|success (all)",
         [](AgentMemory& m) { return m.recall_by_tags({"failure", "success"}, 5); }, false},
    };
    return all;
}

struct OpenMemory {
    double held = 0;  // bytes in use on the heap once the store is open
    double peak = 0;  // growth of the resident set while opening, at its peak
};

// In this process, which must have done nothing else: opens the store and prints what it took.
int measure_open_here(const char* dir) {
    const double heap_before = static_cast<double>(::mallinfo2().uordblks + ::mallinfo2().hblkhd);
    const double rss_before = static_cast<double>(status_kb("VmRSS:")) * 1024;
    reset_peak();
    auto store = must(zelvor::rt::block_on(FileMemoryStore::open(dir)));
    const double peak = static_cast<double>(status_kb("VmHWM:")) * 1024 - rss_before;
    struct mallinfo2 after = ::mallinfo2();
    const double held = static_cast<double>(after.uordblks + after.hblkhd) - heap_before;
    std::printf("held=%.0f peak=%.0f count=%llu\n", held, peak,
                static_cast<unsigned long long>(must(zelvor::rt::block_on(store->count()))));
    return 0;
}

OpenMemory measure_open_elsewhere(const fs::path& dir) {
    std::string command = fs::read_symlink("/proc/self/exe").string() + " --measure-open '" + dir.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start " + command);
    OpenMemory out;
    unsigned long long count = 0;
    int got = std::fscanf(pipe, "held=%lf peak=%lf count=%llu", &out.held, &out.peak, &count);
    if (::pclose(pipe) != 0 || got != 3) throw std::runtime_error("measuring the open store failed");
    return out;
}

SizeFigures run_size(const fs::path& root, std::size_t n, int runs) {
    fs::path dir = root / ("n" + std::to_string(n));
    fs::remove_all(dir);
    SizeFigures figures;
    std::vector<std::vector<std::string>> answers;
    std::uint64_t count = 0;
    {
        auto store = must(zelvor::rt::block_on(FileMemoryStore::open(dir)));
        auto start = Clock::now();
        must(zelvor::rt::block_on(store_all(store, 0, n, kInFlight)));
        double total = seconds_since(start);
        std::printf("%-36s n=%-7zu total=%8.2f s  per_op=%8.1f us\n", "fill (256 in flight)", n, total, total / n * 1e6);

        // What a session does: one store, awaited, then the next.
        std::vector<double> one;
        for (int r = 0; r < std::max(runs, 5); ++r) {
            auto t = Clock::now();
            must(zelvor::rt::block_on(store->store(bench_item(n + r))));
            one.push_back(seconds_since(t));
        }
        Stats one_stats = summarise(one);
        print("store one more (one at a time)", n, one_stats, "ms", 1e3);
        figures.store_one = one_stats.median;

        // A tool turn with memory: the tool's 100 KB output remembered as a success.
        auto memory = AgentMemory::with_config(store, {});
        std::vector<double> turns;
        for (int r = 0; r < std::max(runs, 5); ++r) {
            auto t = Clock::now();
            must(zelvor::rt::block_on(memory->remember_success("read the file", {"read"}, filler(r, 100 * 1024))));
            turns.push_back(seconds_since(t));
        }
        Stats turn_stats = summarise(turns);
        print("remember_success of 100 KB output", n, turn_stats, "ms", 1e3);
        figures.remember = turn_stats.median;

        count = must(zelvor::rt::block_on(store->count()));
        for (const auto& q : queries()) answers.push_back(ids_of(must(zelvor::rt::block_on(q.call(*memory)))));
        auto closing = Clock::now();
        memory.reset();
        store.reset();  // the last reference: the store closes here
        std::printf("%-36s n=%-7zu %10.3f ms\n", "close", n, seconds_since(closing) * 1e3);
    }
    struct stat st {};
    if (::stat((dir / "index.json").c_str(), &st) != 0) throw std::runtime_error("no index.json after close");
    const double index_bytes = static_cast<double>(st.st_size);
    std::printf("%-36s n=%-7zu %10.1f MB\n", "index.json", n, index_bytes / 1e6);

    std::vector<double> reopen;
    std::shared_ptr<FileMemoryStore> reopened;
    for (int r = 0; r < runs; ++r) {
        reopened.reset();  // closing the last one is not part of opening
        auto t = Clock::now();
        reopened = must(zelvor::rt::block_on(FileMemoryStore::open(dir)));
        reopen.push_back(seconds_since(t));
    }
    if (must(zelvor::rt::block_on(reopened->count())) != count) throw std::runtime_error("reopened store lost items");
    Stats reopen_stats = summarise(reopen);
    print("reopen", n, reopen_stats, "ms", 1e3);
    figures.reopen = reopen_stats.median;

    // Memory is measured in fresh processes, where no memory freed earlier is reused.
    std::vector<double> held;
    std::vector<double> peak;
    for (int r = 0; r < std::min(runs, 3); ++r) {
        OpenMemory m = measure_open_elsewhere(dir);
        held.push_back(m.held);
        peak.push_back(m.peak);
    }
    Stats held_stats = summarise(held);
    Stats peak_stats = summarise(peak);
    print("memory held by the open store", n, held_stats, "MB", 1e-6);
    print("peak memory while opening", n, peak_stats, "MB", 1e-6);
    figures.held_ratio = held_stats.median / index_bytes;
    figures.peak_ratio = peak_stats.median / index_bytes;

    auto memory = AgentMemory::with_config(reopened, {});
    for (std::size_t i = 0; i < queries().size(); ++i) {
        const Query& q = queries()[i];
        // Equal work first: the reopened store answers as the one that wrote the items did.
        if (ids_of(must(zelvor::rt::block_on(q.call(*memory)))) != answers[i]) {
            throw std::runtime_error(std::string("answers differ after reopening: ") + q.name);
        }
        std::vector<double> samples;
        for (int r = 0; r < runs; ++r) {
            auto t = Clock::now();
            auto items = must(zelvor::rt::block_on(q.call(*memory)));
            samples.push_back(seconds_since(t));
        }
        Stats s = summarise(samples);
        print(q.name, n, s, "ms", 1e3);
        double& worst = q.similar ? figures.recall_similar : figures.recall_by_tags;
        worst = std::max(worst, s.median);
    }
    memory.reset();

    // What a new session's first tool turn waits for: the first store after the store is opened.
    std::vector<double> first;
    for (int r = 0; r < runs; ++r) {
        reopened.reset();
        reopened = must(zelvor::rt::block_on(FileMemoryStore::open(dir)));
        auto t = Clock::now();
        must(zelvor::rt::block_on(reopened->store(bench_item(n + 1000 + static_cast<std::size_t>(r)))));
        first.push_back(seconds_since(t));
    }
    Stats first_stats = summarise(first);
    print("first store after reopening", n, first_stats, "ms", 1e3);
    figures.first_store = first_stats.median;
    reopened.reset();
    fs::remove_all(dir);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--measure-open") return measure_open_here(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--fill") {
        // A store to profile opening with: N items, closed.
        auto store = must(zelvor::rt::block_on(FileMemoryStore::open(argv[2])));
        must(zelvor::rt::block_on(store_all(store, 0, std::stoul(argv[3]), kInFlight)));
        return 0;
    }
    std::vector<std::size_t> sizes;
    std::string list = argc > 1 ? argv[1] : "10000,100000";
    for (std::size_t pos = 0; pos < list.size();) {
        std::size_t comma = list.find(',', pos);
        sizes.push_back(std::stoul(list.substr(pos, comma - pos)));
        pos = comma == std::string::npos ? list.size() : comma + 1;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 11;
    fs::path root = fs::temp_directory_path() / ("zelvor-memory-bench-" + std::to_string(::getpid()));
    std::map<std::size_t, SizeFigures> figures;
    try {
        for (std::size_t n : sizes) figures[n] = run_size(root, n, std::max(runs, 1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        fs::remove_all(root);
        return 1;
    }
    fs::remove_all(root);
    const SizeFigures& low = figures.begin()->second;
    const SizeFigures& high = figures.rbegin()->second;
    std::printf("headline n=%zu store_one_ms=%.3f first_store_ms=%.3f remember_100k_ms=%.3f reopen_ms=%.1f "
                "recall_ms=%.2f held_ratio=%.2f peak_ratio=%.2f\n",
                figures.rbegin()->first, high.store_one * 1e3, high.first_store * 1e3, high.remember * 1e3,
                high.reopen * 1e3,
                std::max(high.recall_similar, high.recall_by_tags) * 1e3, high.held_ratio, high.peak_ratio);
    std::printf("scaling store_one=%.2f reopen=%.2f recall_similar=%.2f recall_by_tags=%.2f items=%.2f\n",
                high.store_one / low.store_one, high.reopen / low.reopen, high.recall_similar / low.recall_similar,
                high.recall_by_tags / low.recall_by_tags,
                static_cast<double>(figures.rbegin()->first) / static_cast<double>(figures.begin()->first));
    return 0;
}
