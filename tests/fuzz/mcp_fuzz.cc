// Fuzz target: reading what an MCP server sends. The input is a server's output stream: read line by
// line through a pipe (the stdio transport's framing; oracle in line_stream.h), each line read as a
// response and as a notification, a response's result as each payload the client reads. The whole
// input is also read as one HTTP body. Oracle beyond that: reading the same text twice agrees.
#include <nlohmann/json.hpp>

#include "core/mcp/protocol.h"
#include "fuzz.h"
#include "line_stream.h"

namespace {

void read_message(std::string_view text) {
    namespace mcp = zelvor::core::mcp;
    auto response = mcp::read_response(text);
    auto again = mcp::read_response(text);
    ZV_FUZZ_CHECK("mcp", response.has_value() == again.has_value());
    if (response && response->result) {
        (void)mcp::read_initialize_result(*response->result);
        (void)mcp::read_list_tools_result(*response->result);
        (void)mcp::read_call_tool_result(*response->result);
    }
    auto notification = mcp::read_notification(text);
    if (notification && notification->params) (void)mcp::read_call_tool_result(*notification->params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream = zelvor::fuzz::as_text(data, size);
    for (const std::string& line : zelvor::fuzz::read_lines_checked("mcp", stream)) read_message(line);
    read_message(stream);
    return 0;
}
