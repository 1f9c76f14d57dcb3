// core/trace — one compact record per tool or program execution, and where records go.
// Owns: TraceEvent ("zelvor.trace_event.v1") and its JSON form (with a quick reader for lists as
//       written), TraceSink, InMemoryTraceSink, and the helpers that fill an event from a result's
//       metadata.
// Not here: building events from tool results (core/tools registry), persisting them (core/store).
// Uses: base/ only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/fields.h"

namespace zelvor::core::trace {

inline constexpr std::string_view kTraceEventSchema = "zelvor.trace_event.v1";

enum class TraceEventKind { tool_execution, program_execution };
constexpr auto json_enum(TraceEventKind) {
    return base::json::enum_names<TraceEventKind>("tool_execution", "program_execution");
}

struct TraceEvent {
    std::string schema{kTraceEventSchema};
    TraceEventKind kind = TraceEventKind::tool_execution;
    std::string name;  // the tool name as called
    bool success = false;
    std::int32_t exit_code = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t output_bytes = 0;  // of the text the model received, after any cut
    std::vector<std::string> metadata_keys;
    std::vector<std::string> artifact_uris;
    std::optional<nlohmann::json> details;

    static constexpr auto fields = base::json::fields(
        base::json::required("schema", &TraceEvent::schema),
        base::json::required("kind", &TraceEvent::kind),
        base::json::required("name", &TraceEvent::name),
        base::json::required("success", &TraceEvent::success),
        base::json::required("exit_code", &TraceEvent::exit_code),
        base::json::required("duration_ms", &TraceEvent::duration_ms),
        base::json::required("output_bytes", &TraceEvent::output_bytes),
        base::json::with_default("metadata_keys", &TraceEvent::metadata_keys).skip_empty(),
        base::json::with_default("artifact_uris", &TraceEvent::artifact_uris).skip_empty(),
        base::json::optional("details", &TraceEvent::details));

    friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

// Receives trace events. Held as a shared, thread-safe reference; `record` must not block for long
// (it is called at the end of every tool call).
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void record(TraceEvent event) = 0;
};

// The events of a sink at one moment: shared blocks that are only ever added to, so taking it copies
// no event and an event recorded later is not part of it.
class TraceEventsView {
public:
    static constexpr std::size_t kBlockSize = 256;
    // Room for kBlockSize events, made in place one after another (a default event is not free to
    // make: it holds its schema name on the heap).
    class Block {
    public:
        Block() = default;
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block() {
            for (std::size_t i = 0; i < made_; ++i) std::destroy_at(at(i));
        }
        // Only by the sink, under its lock, or by a TraceEventBlocks being made, while the block has room.
        void add(TraceEvent event) {
            std::construct_at(at(made_), std::move(event));
            ++made_;
        }
        // The same with a default event, to be filled in its place.
        TraceEvent& emplace() {
            TraceEvent* made = std::construct_at(at(made_));
            ++made_;
            return *made;
        }
        const TraceEvent& operator[](std::size_t i) const { return *std::launder(reinterpret_cast<const TraceEvent*>(storage_.get()) + i); }

    private:
        TraceEvent* at(std::size_t i) { return std::launder(reinterpret_cast<TraceEvent*>(storage_.get()) + i); }
        struct alignas(TraceEvent) Slot {
            std::byte bytes[sizeof(TraceEvent)];
        };
        std::unique_ptr<Slot[]> storage_{new Slot[kBlockSize]};
        std::size_t made_ = 0;
    };

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Changes when the sink's list is replaced, not when events are added to it.
    std::uint64_t generation() const { return generation_; }
    // The sink's revision when the view was taken (base::util::next_revision).
    std::uint64_t revision() const { return revision_; }
    const TraceEvent& operator[](std::size_t i) const { return (*blocks_[i / kBlockSize])[i % kBlockSize]; }
    std::vector<TraceEvent> to_vector(std::size_t from = 0) const;

private:
    friend class InMemoryTraceSink;
    std::vector<std::shared_ptr<const Block>> blocks_;
    std::size_t size_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t revision_ = 0;
};

// A list of events laid out as a sink keeps them, made apart from any sink (a resume makes it on the
// thread that read the events) to replace a sink's list.
class TraceEventBlocks {
public:
    TraceEventBlocks() = default;
    explicit TraceEventBlocks(std::vector<TraceEvent> events);
    std::size_t size() const { return size_; }
    // A default event added at the end, to be filled in its place.
    TraceEvent& emplace_back();

private:
    friend class InMemoryTraceSink;
    std::vector<std::shared_ptr<TraceEventsView::Block>> blocks_;
    std::size_t size_ = 0;
};

// Keeps every recorded event, in record order, without a bound (the session saves the whole list).
// Events live in blocks of fixed size that never move: a view shares them, and later events go to
// places no view reads.
class InMemoryTraceSink final : public TraceSink {
public:
    void record(TraceEvent event) override;
    // A copy of the whole list.
    std::vector<TraceEvent> events() const;
    // The list as it is now, without copying it.
    TraceEventsView view() const;
    // Replaces the whole list (resume); the list's new generation.
    std::uint64_t replace_events(std::vector<TraceEvent> events);
    // The same with a list laid out beforehand.
    std::uint64_t replace_blocks(TraceEventBlocks events);
    // Changes with every change of the list (base::util::next_revision).
    std::uint64_t revision() const;

private:
    using Block = TraceEventsView::Block;
    mutable std::shared_mutex mutex_;
    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t size_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t revision_ = 0;
};

// A list of events read from a text in the form this program writes it (members in declared order,
// strings of printable ASCII without escapes, integers without fraction or exponent), without a
// parsed document: what reading the text as a list of events gives. Nothing for any other text, which
// the full reader then reads (or says why not).
std::optional<std::vector<TraceEvent>> read_written_events(std::string_view text);
// The same laid out as a sink keeps them, each event read in its place.
std::optional<TraceEventBlocks> read_written_event_blocks(std::string_view text);

// The top-level keys of an object, ascending by bytes; empty for anything else or nothing.
std::vector<std::string> metadata_keys(const std::optional<nlohmann::json>& metadata);

// Appends every string found under an "artifact_uri" key at any depth, depth first: an object's own
// "artifact_uri" before its members (in key order), array elements in order. Repeats are kept.
void collect_artifact_uris(const nlohmann::json& value, std::vector<std::string>& out);

// {"failed_steps", "program_name", "step_count", "success"} copied from `trace`, null where missing.
nlohmann::json program_trace_summary(const nlohmann::json& trace);

}  // namespace zelvor::core::trace
