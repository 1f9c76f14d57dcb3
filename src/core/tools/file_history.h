// core/tools — in-memory earlier versions of files the write, edit and patch tools changed.
// Owns: FileHistory (bounded over all files, oldest evicted first), FileSnapshot, VersionSummary,
//       extract_file_path.
// Uses: base/ only.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/clock.h"

namespace zelvor::core::tools {

inline constexpr std::uint64_t kDefaultMaxSnapshots = 500;

struct FileSnapshot {
    std::string path;  // the "file_path" argument exactly as given
    std::string content;  // empty when the file did not exist yet
    std::string tool_name;
    // Counts the path's snapshots ever saved in this history, so a version never recurs for a path,
    // even after eviction.
    std::uint64_t version = 0;
    base::util::UtcTime timestamp{};
};

struct VersionSummary {
    std::string path;
    std::string tool_name;
    std::uint64_t version = 0;
    std::uint64_t size = 0;  // content bytes
    base::util::UtcTime timestamp{};
};

// Thread-safe; a save and its eviction are one step.
class FileHistory {
public:
    explicit FileHistory(std::uint64_t max_snapshots = kDefaultMaxSnapshots) : max_snapshots_(max_snapshots) {}

    std::uint64_t max_snapshots() const { return max_snapshots_; }

    // Returns the new snapshot's version. When the history then holds more than max_snapshots, exactly
    // the oldest saved snapshots (over all paths) are dropped.
    std::uint64_t save_snapshot(std::string_view path, std::string_view content, std::string_view tool_name);
    // The path's held snapshots, oldest first.
    std::vector<VersionSummary> list_versions(std::string_view path) const;

private:
    struct PathEntry {
        std::deque<FileSnapshot> snapshots;  // oldest first
        std::uint64_t next_version = 0;
    };

    const std::uint64_t max_snapshots_;
    mutable std::shared_mutex mutex_;
    // Entries are kept once created so versions stay monotonic; an entry costs its key and a counter.
    std::unordered_map<std::string, PathEntry> paths_;
    std::deque<std::string> save_order_;  // the path of every held snapshot, in save order
};

// The "file_path" argument of an edit, write or patch call when it is a JSON string.
std::optional<std::string> extract_file_path(std::string_view tool_name, const nlohmann::json& args);

}  // namespace zelvor::core::tools
