// Shared by the stream-parsing benchmarks: their command line, the clock, and the reference they
// are measured against (the shared event framing alone).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/http/sse.h"

struct StreamBenchArgs {
    std::size_t megabytes = 50;
    std::size_t piece = 16 * 1024;
};

// "[megabytes] [piece_bytes]"; none, after printing the usage line, when either is 0.
inline std::optional<StreamBenchArgs> read_stream_bench_args(int argc, char** argv, const char* program) {
    StreamBenchArgs args;
    if (argc > 1) args.megabytes = std::strtoull(argv[1], nullptr, 10);
    if (argc > 2) args.piece = std::strtoull(argv[2], nullptr, 10);
    if (args.megabytes == 0 || args.piece == 0) {
        std::fprintf(stderr, "usage: %s [megabytes > 0] [piece_bytes > 0]\n", program);
        return std::nullopt;
    }
    return args;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The events the shared framing finds in `text` fed to it in pieces of `piece` bytes.
inline std::size_t count_framed_events(std::string_view text, std::size_t piece) {
    zelvor::base::http::SseParser sse;
    std::size_t framed = 0;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        sse.push(text.substr(at, piece));
        while (sse.next_event()) ++framed;
    }
    return framed;
}
