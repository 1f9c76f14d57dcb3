#include "core/trace/trace.h"

#include <algorithm>
#include <mutex>

#include "base/util/revision.h"

namespace zelvor::core::trace {

void InMemoryTraceSink::record(TraceEvent event) {
    std::unique_lock lock(mutex_);
    events_.push_back(std::move(event));
    revision_ = base::util::next_revision();
}

std::uint64_t InMemoryTraceSink::revision() const {
    std::shared_lock lock(mutex_);
    return revision_;
}

std::vector<TraceEvent> InMemoryTraceSink::events() const {
    std::shared_lock lock(mutex_);
    return events_;
}

void InMemoryTraceSink::replace_events(std::vector<TraceEvent> events) {
    std::vector<TraceEvent> old;
    {
        std::unique_lock lock(mutex_);
        old.swap(events_);
        events_ = std::move(events);
        revision_ = base::util::next_revision();
    }
    // `old` is freed outside the lock.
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
