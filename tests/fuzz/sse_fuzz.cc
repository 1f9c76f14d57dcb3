// Fuzz target: the event-stream framer. Oracle: the body fed whole, one byte at a time and in
// pieces cut by the input itself gives the same events, the same data lines and the same remainder;
// with a bound on unfinished events, the same events before the same verdict.
#include <optional>
#include <string>
#include <vector>

#include "base/http/sse.h"
#include "fuzz.h"

namespace {

struct Framed {
    std::vector<std::string> events;
    std::vector<std::string> data;  // every data line of every event, in order
    std::string remainder;
    bool too_large = false;
    bool operator==(const Framed&) const = default;
};

Framed frame(const std::vector<std::string_view>& pieces, std::optional<std::size_t> bound) {
    zelvor::base::http::SseParser sse = bound ? zelvor::base::http::SseParser(*bound) : zelvor::base::http::SseParser();
    Framed out;
    auto drain = [&] {
        while (std::optional<std::string_view> event = sse.next_event()) {
            out.events.emplace_back(*event);
            zelvor::base::http::for_each_sse_data(*event, [&](std::string_view d) { out.data.emplace_back(d); });
        }
    };
    for (std::string_view piece : pieces) {
        sse.push(piece);
        drain();
    }
    sse.finish();
    drain();
    out.too_large = sse.too_large();
    out.remainder = std::string(sse.remainder());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvor::fuzz;
    const std::string_view body = as_text(data, size);
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < body.size(); ++i) every_byte.push_back(i);
    for (std::optional<std::size_t> bound : {std::optional<std::size_t>(), std::optional<std::size_t>(64)}) {
        const Framed whole = frame({body}, bound);
        ZV_FUZZ_CHECK("sse", frame(pieces(body, cuts(body, 16)), bound) == whole);
        ZV_FUZZ_CHECK("sse", frame(pieces(body, cuts(body, 3)), bound) == whole);
        if (body.size() <= 4096) ZV_FUZZ_CHECK("sse", frame(pieces(body, every_byte), bound) == whole);
    }
    return 0;
}
