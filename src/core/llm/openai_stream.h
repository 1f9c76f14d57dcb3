// core/llm — turning an OpenAI-compatible event-stream body into StreamEvents and one response.
// Owns: OpenAiStreamParser (the stream task's whole state, fed from memory: no I/O here) and
//       merge_stream_text (increments from incremental or cumulative providers).
// Not here: the request (openai_client.h), the retry and the task that feeds the parser
//           (provider_client.h), event framing (stream_decoder.h, base/http/sse.h).
// Uses: stream_decoder.h, stream_task.h, openai_wire.h, types.h, base/log.
//
// Per chunk, events come in the order ReasoningDelta, TextDelta, then per tool-call delta its
// ToolUseStart and ToolUseInputDelta. "[DONE]" finalises the answer into a Done event and ends the
// stream: nothing after it is read. A data line holding an error object ({"error": ...}, also beside
// "choices" in a chunk) fails the stream: it is logged as "Stream error: {}" with the provider's
// message, which a Failed event then carries to the receiver; no Done follows. At a clean end of the body without "[DONE]", the
// unterminated rest is read as a chunk or a whole answer, and whatever was received is finalised
// with a warning; when nothing could be read, no Done is produced. (A body cut off by a transport
// error is not finalised: the stream task ends it with a Failed event, see provider_client.h.)
// Log events (target "zelvor_code_core::llm::openai"): error "Stream error: {}"; warn
// "OpenAI-compatible stream ended without [DONE]; finalizing buffered response" {provider, model};
// warn "OpenAI-compatible stream ended without any parseable events" {provider, model, trailing}.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/openai_wire.h"
#include "core/llm/stream_decoder.h"
#include "core/llm/types.h"

namespace zelvor::core::llm {

// How the text chunks of one stream relate to each other; decided from the chunks themselves.
enum class StreamTextMode {
    undecided,    // at most one non-empty chunk seen
    cumulative,   // every chunk so far repeated the whole text and extended it
    incremental,  // a chunk did not extend the text: every later chunk is appended as it is
};

// Merges `incoming` into `accumulated` and returns the part that is new (nullopt when nothing is).
// Providers send either increments or the whole text so far. While each chunk extends the text
// (begins with all of it and is longer) the stream counts as cumulative and only the extension is
// new; a chunk equal to the whole text then repeats it and adds nothing. The first chunk that does
// neither makes the stream incremental for good, and from then on every chunk is appended whole, so
// no increment is ever lost ("ha" then "a" gives "haa"). An empty chunk adds nothing.
std::optional<std::string> merge_stream_text(std::string& accumulated, std::string_view incoming, StreamTextMode& mode);

// The state of one streamed answer (a StreamDecoder).
class OpenAiStreamParser final : public StreamDecoder {
public:
    explicit OpenAiStreamParser(StreamOrigin origin);

    // done(): "[DONE]" was read. failed(): the provider reported an error in the stream.
    void push(std::string_view bytes, std::vector<StreamEvent>& out) override;

    // The body has ended cleanly: runs the end-of-body handling (nothing once the stream ended).
    // Without "[DONE]" the answer is finalised only when it is known to be whole (a finish reason
    // came, or the body was one unframed answer); a stream cut off before either ends without Done,
    // so the caller treats it as incomplete.
    void finish(std::vector<StreamEvent>& out) override;

private:
    struct ToolCallEntry {
        std::string id;
        std::string name;
        std::string arguments;
    };

    void handle_data(std::string_view data, std::vector<StreamEvent>& out);
    // Ends the stream with the provider's error: logged, then a Failed event.
    void fail(std::string message, std::vector<StreamEvent>& out);
    void handle_chunk(const OpenAiStreamChunk& chunk, std::vector<StreamEvent>& out);
    void handle_whole_response(OpenAiResponse response);
    LlmResponse finalize();

    std::string answer_;
    StreamTextMode answer_mode_ = StreamTextMode::undecided;
    std::string reasoning_;
    StreamTextMode reasoning_mode_ = StreamTextMode::undecided;
    std::map<std::uint64_t, ToolCallEntry> tool_calls_;
    TokenUsage usage_;
    std::optional<std::string> stop_reason_;
    bool parsed_anything_ = false;
    bool whole_ = false;  // a finish reason came, or a whole answer was read: the answer is complete
};

}  // namespace zelvor::core::llm
