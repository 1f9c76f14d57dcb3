// Event-stream framing (base/http's SseParser) fed the same body two ways: in one read, as a server's
// burst of many small events arrives, and in 16 KiB reads, as a network delivers it. Each feed runs at
// two body sizes, so the time per MiB shows whether the cost grows with what one read holds.
// Events are checked equal across feeds first; runs are interleaved; min and median are printed, and a
// last line a script can read: the growth of time per MiB from the small to the large body for each
// feed (1.00 is linear), and the large body's one-read time against its small-read time. A body larger
// than the processor's caches, taken in one read, costs one more pass through memory per byte (the read
// is copied into the framer whole): a constant factor of about 1.3, the same at 32 MiB as at 128.
//
//     bench/sse_framing.sh [BUILD_DIR] [SMALL_MIB] [LARGE_MIB] [PIECE_BYTES] [RUNS]
//     bench_sse_framing [small_mib] [large_mib] [piece_bytes] [runs]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/sse.h"

namespace {

using Clock = std::chrono::steady_clock;

// Small events as a busy server sends them: mostly "data: x", with a comment, a named event and a CRLF
// event now and then.
std::string make_body(std::size_t bytes) {
    std::string body;
    body.reserve(bytes + 64);
    for (std::size_t i = 0; body.size() < bytes; ++i) {
        if (i % 64 == 63) {
            body += ": keep-alive\n\n";
        } else if (i % 16 == 15) {
            body += "event: message\r\ndata: {\"n\":1}\r\n\r\n";
        } else {
            body += "data: x\n\n";
        }
    }
    return body;
}

struct Digest {
    std::uint64_t events = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t hash = 1469598103934665603ull;
    bool operator==(const Digest&) const = default;
};

// Frames `body` in reads of `piece` bytes (0: one read) and digests every data line.
Digest frame(std::string_view body, std::size_t piece) {
    zelvor::base::http::SseParser sse(64 * 1024 * 1024);
    Digest digest;
    if (piece == 0) piece = body.size();
    for (std::size_t at = 0; at < body.size(); at += piece) {
        sse.push(body.substr(at, piece));
        while (std::optional<std::string_view> event = sse.next_event()) {
            ++digest.events;
            zelvor::base::http::for_each_sse_data(*event, [&](std::string_view data) {
                digest.data_bytes += data.size();
                for (char c : data) digest.hash = (digest.hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            });
        }
    }
    return digest;
}

struct Series {
    const char* name;
    std::string_view body;
    std::size_t piece;
    std::vector<double> seconds;
    double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    double mib() const { return static_cast<double>(body.size()) / (1024.0 * 1024.0); }
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t small_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
    std::size_t large_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;
    std::size_t piece = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16 * 1024;
    std::size_t runs = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 9;
    if (small_mib == 0 || large_mib <= small_mib || piece == 0 || runs == 0) {
        std::fprintf(stderr, "usage: %s [small_mib > 0] [large_mib > small_mib] [piece_bytes > 0] [runs > 0]\n", argv[0]);
        return 2;
    }
    const std::string small = make_body(small_mib * 1024 * 1024);
    const std::string large = make_body(large_mib * 1024 * 1024);

    std::vector<Series> series = {
        {"small body, one read", small, 0, {}},
        {"small body, pieces", small, piece, {}},
        {"large body, one read", large, 0, {}},
        {"large body, pieces", large, piece, {}},
    };
    // The same events however the body is cut.
    if (frame(small, 0) != frame(small, piece) || frame(large, 0) != frame(large, piece) ||
        frame(small, 0).events == 0) {
        std::fprintf(stderr, "feeds frame different events\n");
        return 1;
    }
    for (std::size_t run = 0; run < runs; ++run) {
        for (Series& s : series) {
            const auto start = Clock::now();
            Digest digest = frame(s.body, s.piece);
            s.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (digest.events == 0) return 1;  // keeps the work from being dropped
        }
    }
    std::printf("piece %zu bytes, %zu runs\n", piece, runs);
    for (const Series& s : series) {
        std::printf("%-22s %6.1f MiB  min %8.2f ms  median %8.2f ms  %7.2f ms/MiB (median)\n", s.name, s.mib(),
                    s.min() * 1e3, s.median() * 1e3, s.median() * 1e3 / s.mib());
    }
    auto per_mib = [](const Series& s) { return s.median() / s.mib(); };
    std::printf("per_mib_growth one_read %.2f pieces %.2f; large one_read/pieces %.2f\n",
                per_mib(series[2]) / per_mib(series[0]), per_mib(series[3]) / per_mib(series[1]),
                series[2].median() / series[3].median());
    return 0;
}
