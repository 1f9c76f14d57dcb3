#include "base/json/in_parts.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "base/json/parser.h"
#include "base/rt/cpus.h"

namespace zelvor::base::json::detail {

namespace {

// Parts per reading thread: enough that the others can take over from a thread that falls behind.
constexpr std::size_t kPartsPerThread = 4;

std::size_t reading_threads(std::size_t bytes) {
    return std::min({rt::available_cpus(), kMaxParts, bytes / kPartBytes});
}

// Elements a writing thread takes at the least (a history's messages: some hundred kilobytes).
constexpr std::size_t kElementsPerThread = 512;

std::size_t writing_threads(std::size_t n) { return std::min({rt::available_cpus(), kMaxParts, n / kElementsPerThread}); }

}  // namespace

std::vector<std::size_t> part_starts(ValueRef array) {
    std::vector<std::size_t> starts{0};
    const std::size_t n = array.size();
    if (!array.has_position() || n < 2) return starts;
    const std::size_t begin = array.begin(), bytes = array.end() - begin;
    if (bytes < 2 * kPartBytes) return starts;
    const std::size_t threads = reading_threads(bytes);
    if (threads < 2) return starts;
    const std::size_t parts = std::min(threads * kPartsPerThread, n);
    for (std::size_t k = 1; k < parts; ++k) {
        // The first element that begins at or past this part's share of the bytes.
        const std::size_t target = begin + bytes / parts * k;
        std::size_t lo = starts.back() + 1, hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (array.element(mid).begin() < target) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo >= n) break;
        starts.push_back(lo);
    }
    return starts;
}

bool read_parts(const std::vector<std::size_t>& starts, std::size_t size, const ReadContext& c,
                const std::function<bool(std::size_t, std::size_t, ReadContext&)>& read) {
    const std::size_t parts = starts.size();
    std::vector<ReadContext> contexts(parts, c);
    std::vector<char> read_ok(parts, 0);
    std::vector<std::exception_ptr> thrown(parts);
    std::atomic<std::size_t> next{0};
    // As many threads as part_starts planned for: a few parts each.
    const std::size_t planned = std::max<std::size_t>(parts / kPartsPerThread, std::min<std::size_t>(parts, 2));
    const std::size_t threads = std::min({planned, rt::available_cpus(), kMaxParts});
    rt::run_on_threads(threads, [&](std::size_t) {
        for (std::size_t k = next.fetch_add(1); k < parts; k = next.fetch_add(1)) {
            try {
                read_ok[k] = read(starts[k], k + 1 < parts ? starts[k + 1] : size, contexts[k]) ? 1 : 0;
            } catch (...) {
                thrown[k] = std::current_exception();
            }
        }
    });
    for (const std::exception_ptr& e : thrown) {
        if (e) std::rethrow_exception(e);
    }
    return std::all_of(read_ok.begin(), read_ok.end(), [](char ok) { return ok != 0; });
}

bool writes_apart(std::size_t n) { return writing_threads(n) >= 2; }

void write_parts(Writer& w, const Writer::TextAt& at, std::size_t n,
                 const std::function<void(TextWriter&, std::size_t, std::size_t)>& write) {
    const std::size_t threads = std::max<std::size_t>(writing_threads(n), 1);
    const std::size_t parts = std::min(threads * kPartsPerThread, n);
    std::vector<std::string> texts(parts);
    std::vector<std::exception_ptr> thrown(parts);
    std::vector<char> written(parts, 0);  // guarded by `mutex`
    std::mutex mutex;
    std::condition_variable part_written;
    std::atomic<std::size_t> next{0};
    auto write_part = [&](std::size_t k) {
        try {
            Writer::TextAt here = at;
            here.has_items = at.has_items || k > 0;  // every part before this one holds elements
            TextWriter part = TextWriter::inside(texts[k], here);
            write(part, k * n / parts, (k + 1) * n / parts);
        } catch (...) {
            thrown[k] = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            written[k] = 1;
        }
        part_written.notify_all();
    };
    std::exception_ptr first_thrown;
    rt::run_on_threads(threads, [&](std::size_t t) {
        if (t > 0) {
            for (std::size_t k = next.fetch_add(1); k < parts; k = next.fetch_add(1)) write_part(k);
            return;
        }
        // This thread writes parts too, and hands them to `w` in order as soon as each is written,
        // while the others go on. What it throws is kept until they are done.
        try {
            std::size_t handed = 0;
            while (handed < parts) {
                bool ready = false;
                {
                    std::lock_guard lock(mutex);
                    ready = written[handed] != 0;
                }
                if (ready) {
                    if (thrown[handed]) {
                        first_thrown = thrown[handed];
                        break;
                    }
                    w.take_items(texts[handed]);
                    std::string().swap(texts[handed]);
                    ++handed;
                    continue;
                }
                if (std::size_t k = next.fetch_add(1); k < parts) {
                    write_part(k);
                    continue;
                }
                std::unique_lock lock(mutex);
                part_written.wait(lock, [&] { return written[handed] != 0; });
            }
        } catch (...) {
            first_thrown = std::current_exception();
        }
        if (first_thrown) next.store(parts);  // no part is begun after one failed
    });
    if (first_thrown) std::rethrow_exception(first_thrown);
}

}  // namespace zelvor::base::json::detail
