/*
 * Keeps trace events in fixed-size blocks shared between the sink and its views, so taking a view
 * copies block pointers and not events. Recording appends under the exclusive lock, and a
 * replacement swaps in a complete set of blocks built beforehand. Both change the revision, but
 * only a replacement changes the generation, which lets a reader tell added events from a changed
 * history. The remaining functions pull keys, artifact URIs and a short summary out of JSON.
 */
#include "core/trace/trace.h"

#include <algorithm>
#include <mutex>

#include "base/util/revision.h"

namespace zelvor::core::trace {

std::vector<TraceEvent> TraceEventsView::to_vector(std::size_t from) const {
    std::vector<TraceEvent> out;
    // Also keeps the subtraction below from wrapping when `from` lies past the end.
    if (from >= size_) return out;
    out.reserve(size_ - from);
    for (std::size_t i = from; i < size_; ++i) out.push_back((*this)[i]);
    return out;
}

void InMemoryTraceSink::record(TraceEvent event) {
    std::unique_lock lock(mutex_);
    // True when the last block is full and also for an empty sink (0 == 0), so back() below has a
    // block to work on. This relies on every block but the last being full.
    if (size_ == blocks_.size() * TraceEventsView::kBlockSize) blocks_.push_back(std::make_shared<Block>());
    // A place no view reads: views end at the size they were taken at.
    blocks_.back()->add(std::move(event));
    ++size_;
    revision_ = base::util::next_revision();
}

std::uint64_t InMemoryTraceSink::revision() const {
    std::shared_lock lock(mutex_);
    return revision_;
}

TraceEventsView InMemoryTraceSink::view() const {
    TraceEventsView view;
    std::shared_lock lock(mutex_);
    // Blocks, size, generation and revision are read under one lock and so belong together. The
    // shared pointers keep these blocks alive after a later replacement.
    view.blocks_.assign(blocks_.begin(), blocks_.end());
    view.size_ = size_;
    view.generation_ = generation_;
    view.revision_ = revision_;
    return view;
}

// The lock is held only while the view is taken; the events are copied after it is released.
std::vector<TraceEvent> InMemoryTraceSink::events() const { return view().to_vector(); }

TraceEventBlocks::TraceEventBlocks(std::vector<TraceEvent> events) : size_(events.size()) {
    // Rounds up, so a single event beyond a full block reserves room for one more block.
    blocks_.reserve((events.size() + TraceEventsView::kBlockSize - 1) / TraceEventsView::kBlockSize);
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i % TraceEventsView::kBlockSize == 0) blocks_.push_back(std::make_shared<TraceEventsView::Block>());
        blocks_.back()->add(std::move(events[i]));
    }
}

TraceEvent& TraceEventBlocks::emplace_back() {
    if (size_ % TraceEventsView::kBlockSize == 0) blocks_.push_back(std::make_shared<TraceEventsView::Block>());
    // The event is counted before the caller fills it in through the returned reference.
    TraceEvent& made = blocks_.back()->emplace();
    ++size_;
    return made;
}

std::uint64_t InMemoryTraceSink::replace_events(std::vector<TraceEvent> events) {
    return replace_blocks(TraceEventBlocks(std::move(events)));
}

std::uint64_t InMemoryTraceSink::replace_blocks(TraceEventBlocks events) {
    // Kept in a local so the caller gets the generation of its own replacement, even if another
    // one follows at once.
    const std::uint64_t generation = base::util::next_revision();
    {
        std::unique_lock lock(mutex_);
        blocks_.swap(events.blocks_);
        size_ = events.size_;
        generation_ = generation;
        revision_ = base::util::next_revision();
    }
    // The old blocks are freed outside the lock (or by the last view holding them).
    return generation;
}

std::vector<std::string> metadata_keys(const std::optional<nlohmann::json>& metadata) {
    std::vector<std::string> keys;
    if (!metadata || !metadata->is_object()) return keys;
    keys.reserve(metadata->size());
    for (auto it = metadata->begin(); it != metadata->end(); ++it) keys.push_back(it.key());
    // nlohmann::json keeps object keys ordered already; sort anyway so the rule does not hang on it.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Appends to `out` without clearing it or removing duplicates. An object's own URI comes before
// those nested in it: {"artifact_uri": "a", "x": [{"artifact_uri": "b"}]} adds "a", then "b".
void collect_artifact_uris(const nlohmann::json& value, std::vector<std::string>& out) {
    if (value.is_array()) {
        for (const auto& element : value) collect_artifact_uris(element, out);
        return;
    }
    if (!value.is_object()) return;
    auto own = value.find("artifact_uri");
    if (own != value.end() && own->is_string()) out.push_back(own->get<std::string>());
    for (auto it = value.begin(); it != value.end(); ++it) collect_artifact_uris(it.value(), out);
}

nlohmann::json program_trace_summary(const nlohmann::json& trace) {
    nlohmann::json summary = nlohmann::json::object();
    for (const char* key : {"program_name", "success", "step_count", "failed_steps"}) {
        // A missing key, or a trace that is not an object, leaves null, so the summary has the
        // same four keys for any input.
        nlohmann::json value = nullptr;
        if (trace.is_object()) {
            auto it = trace.find(key);
            if (it != trace.end()) value = *it;
        }
        summary[key] = std::move(value);
    }
    return summary;
}

}  // namespace zelvor::core::trace
