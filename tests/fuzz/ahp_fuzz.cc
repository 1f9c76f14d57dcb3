// Fuzz target: reading what a harness sends. The input is the harness's output stream: read line by
// line through a pipe (the line-based transports' framing; oracle in line_stream.h), each line read
// as a response, a reply checked against a request id, its result read as a decision and as a
// handshake answer. Oracle beyond that: reading the same text twice agrees.
#include <nlohmann/json.hpp>

#include "ahp/client.h"
#include "ahp/decisions.h"
#include "ahp/records.h"
#include "fuzz.h"
#include "line_stream.h"

namespace {

void read_message(std::string_view text) {
    namespace ahp = zelvor::ahp;
    auto response = ahp::read_response(text);
    auto again = ahp::read_response(text);
    ZV_FUZZ_CHECK("ahp", response.has_value() == again.has_value());
    if (!response) return;
    ZV_FUZZ_CHECK("ahp", response->id == again->id);
    auto result = ahp::check_reply(*response, response->id, "fuzz");
    if (!result) return;
    if (auto decision = ahp::read_decision(*result)) {
        // A decision read is written as one that reads back to the same decision.
        const nlohmann::json written = ahp::write_decision(*decision);
        auto back = ahp::read_decision(written);
        ZV_FUZZ_CHECK("ahp", back.has_value());
        ZV_FUZZ_CHECK("ahp", ahp::write_decision(*back) == written);
    }
    (void)zelvor::base::json::from_value<ahp::HandshakeResponse>(*result);
    (void)zelvor::base::json::from_value<ahp::InjectedContext>(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream = zelvor::fuzz::as_text(data, size);
    for (const std::string& line : zelvor::fuzz::read_lines_checked("ahp", stream)) read_message(line);
    read_message(stream);
    return 0;
}
