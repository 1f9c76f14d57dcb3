// The file memory store at scale: storing N items (many stores in flight, as sessions do), one
// more store at that size, reopening, and the agent memory's recall_similar and recall_by_tags,
// at each size given (10,000 and 100,000 by default) so the growth with N shows.
//
//     bench/memory_store.sh [BUILD_DIR] [SIZES] [RUNS]
//     bench_memory_store [sizes, comma-separated] [runs]
//
// Prints min and median per operation, then one line a script can read:
//     scaling reopen=<t(N_max)/t(N_min)> recall_similar=<..> recall_by_tags=<..> items=<N_max/N_min>
// Targets on an 8-core machine at 100,000 items: reopen within 1 s, each recall within 50 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Stores in flight while filling the store: each index write then covers many of them.
constexpr std::size_t kInFlight = 1024;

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

MemoryItem bench_item(std::size_t i) {
    MemoryItem item = MemoryItem::create(
        "Success: fix failing test " + std::to_string(i) + " in module m" + std::to_string(i % 100) +
        "\nTools: read, edit, bash\nResult: tests pass; touched src/m" + std::to_string(i % 100) + "/file" +
        std::to_string(i % 37) + ".cc");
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
    double reopen = 0;
    double recall_similar = 0;
    double recall_by_tags = 0;
};

void print(const char* what, std::size_t n, Stats s, const char* unit, double scale) {
    std::printf("%-34s n=%-7zu min=%10.3f %s  median=%10.3f %s\n", what, n, s.min * scale, unit, s.median * scale, unit);
}

SizeFigures run_size(const fs::path& root, std::size_t n, int runs) {
    fs::path dir = root / ("n" + std::to_string(n));
    fs::remove_all(dir);
    auto store = must(zelvor::rt::block_on(FileMemoryStore::open(dir)));

    auto start = Clock::now();
    must(zelvor::rt::block_on(store_all(store, 0, n, kInFlight)));
    double total = seconds_since(start);
    std::printf("%-34s n=%-7zu total=%8.2f s  per_op=%8.1f us\n", "store (1024 in flight)", n, total, total / n * 1e6);

    std::vector<double> one;
    for (int r = 0; r < std::min(runs, 5); ++r) {
        auto t = Clock::now();
        must(zelvor::rt::block_on(store->store(bench_item(n + r))));
        one.push_back(seconds_since(t));
    }
    print("store one more (sequential)", n, summarise(one), "ms", 1e3);
    const std::uint64_t count = must(zelvor::rt::block_on(store->count()));

    std::vector<double> reopen;
    std::shared_ptr<FileMemoryStore> reopened;
    for (int r = 0; r < runs; ++r) {
        reopened.reset();  // freeing the last one is not part of opening
        auto t = Clock::now();
        reopened = must(zelvor::rt::block_on(FileMemoryStore::open(dir)));
        reopen.push_back(seconds_since(t));
    }
    if (must(zelvor::rt::block_on(reopened->count())) != count) throw std::runtime_error("reopened store lost items");
    Stats reopen_stats = summarise(reopen);
    print("reopen", n, reopen_stats, "ms", 1e3);

    auto memory = AgentMemory::with_config(reopened, {});
    auto original = AgentMemory::with_config(store, {});
    struct Query {
        const char* name;
        std::function<zelvor::rt::Task<Result<std::vector<MemoryItem>>>(AgentMemory&)> call;
        bool similar;
    };
    const Query queries[] = {
        {"recall_similar 'module m42' (1%)", [](AgentMemory& m) { return m.recall_similar("MODULE M42\n", 5); }, true},
        {"recall_similar 'tests pass' (all)", [](AgentMemory& m) { return m.recall_similar("tests pass", 5); }, true},
        {"recall_similar 'absent' (none)", [](AgentMemory& m) { return m.recall_similar("no such text", 5); }, true},
        {"recall_by_tags mod7 (10%)", [](AgentMemory& m) { return m.recall_by_tags({"mod7"}, 5); }, false},
        {"recall_by_tags failure|success (all)",
         [](AgentMemory& m) { return m.recall_by_tags({"failure", "success"}, 5); }, false},
    };
    SizeFigures figures;
    figures.reopen = reopen_stats.median;
    for (const auto& q : queries) {
        // Equal work first: the reopened store answers as the one that wrote the items.
        auto a = must(zelvor::rt::block_on(q.call(*memory)));
        auto b = must(zelvor::rt::block_on(q.call(*original)));
        if (ids_of(a) != ids_of(b)) throw std::runtime_error(std::string("answers differ: ") + q.name);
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
    fs::remove_all(dir);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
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
    std::printf("scaling reopen=%.2f recall_similar=%.2f recall_by_tags=%.2f items=%.2f\n", high.reopen / low.reopen,
                high.recall_similar / low.recall_similar, high.recall_by_tags / low.recall_by_tags,
                static_cast<double>(figures.rbegin()->first) / static_cast<double>(figures.begin()->first));
    return 0;
}
