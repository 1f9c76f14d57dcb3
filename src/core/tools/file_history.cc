/*
 * Keeps earlier file texts per path under one limit shared by all paths. Saving appends to the
 * path's own list and to a global list of paths in save order; eviction reads the global list to
 * find whose front snapshot goes. The two must change together under the exclusive lock, while
 * listing takes a shared one.
 */
#include "core/tools/file_history.h"

#include <mutex>

namespace zelvor::core::tools {

std::uint64_t FileHistory::save_snapshot(std::string_view path, std::string_view content,
                                         std::string_view tool_name) {
    std::deque<FileSnapshot> evicted;  // freed outside the lock
    std::unique_lock lock(mutex_);
    // Creates the entry on a path's first save, whose version is therefore 0.
    PathEntry& entry = paths_[std::string(path)];
    std::uint64_t version = entry.next_version++;
    entry.snapshots.push_back(FileSnapshot{std::string(path), std::string(content), std::string(tool_name), version,
                                           base::util::utc_now()});
    save_order_.emplace_back(path);
    // Each path's list is in save order too, so the oldest snapshot overall is the front of the list
    // of the path at the front of save_order_.
    while (save_order_.size() > max_snapshots_) {
        auto it = paths_.find(save_order_.front());
        save_order_.pop_front();
        if (it == paths_.end() || it->second.snapshots.empty()) continue;
        evicted.push_back(std::move(it->second.snapshots.front()));
        it->second.snapshots.pop_front();
    }
    lock.unlock();
    return version;
}

std::vector<VersionSummary> FileHistory::list_versions(std::string_view path) const {
    std::shared_lock lock(mutex_);
    std::vector<VersionSummary> out;
    auto it = paths_.find(std::string(path));
    if (it == paths_.end()) return out;
    out.reserve(it->second.snapshots.size());
    for (const FileSnapshot& s : it->second.snapshots) {
        out.push_back(VersionSummary{s.path, s.tool_name, s.version, s.content.size(), s.timestamp});
    }
    return out;
}

std::optional<std::string> extract_file_path(std::string_view tool_name, const nlohmann::json& args) {
    if (tool_name != "edit" && tool_name != "write" && tool_name != "patch") return std::nullopt;
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("file_path");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace zelvor::core::tools
