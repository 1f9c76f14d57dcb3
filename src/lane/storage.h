// lane — lane storage: the persistence interface of the queue and its JSON-file implementation.
// Owns: StoredCommand, StoredDeadLetter, Storage, LocalStorage (commands.json, dead_letters.json).
// Uses: base/rt (locks, blocking pool), base/json, base/util.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/fields.h"
#include "base/rt/mutex.h"
#include "base/rt/rw_lock.h"
#include "base/rt/task.h"
#include "base/util/clock.h"
#include "lane/dlq.h"
#include "lane/error.h"
#include "lane/time_codec.h"

namespace zelvor::lane {

struct StoredCommand {
    std::string id;
    std::string command_type;
    std::string lane_id;
    nlohmann::json payload = nlohmann::json::object();
    std::uint32_t retry_count = 0;
    base::util::UtcTime created_at{};
    std::optional<base::util::UtcTime> last_attempt_at;

    static constexpr auto fields = json::fields(
        json::required("id", &StoredCommand::id),
        json::required("command_type", &StoredCommand::command_type),
        json::required("lane_id", &StoredCommand::lane_id),
        json::required("payload", &StoredCommand::payload),
        json::required("retry_count", &StoredCommand::retry_count),
        json::required("created_at", &StoredCommand::created_at).with<Rfc3339Codec>(),
        json::optional("last_attempt_at", &StoredCommand::last_attempt_at).with<Rfc3339Codec>().write_null());

    friend bool operator==(const StoredCommand&, const StoredCommand&) = default;
};

// A persisted dead letter holds what a DeadLetter holds, in the same JSON form.
using StoredDeadLetter = DeadLetter;

// The queue's persistence interface; shared and thread-safe. Errors carry a LaneError.
class Storage {
public:
    virtual ~Storage() = default;
    virtual rt::Task<LaneResult<void>> save_command(StoredCommand command) = 0;
    virtual rt::Task<LaneResult<std::vector<StoredCommand>>> load_commands() = 0;
    virtual rt::Task<LaneResult<void>> remove_command(std::string id) = 0;
    virtual rt::Task<LaneResult<void>> save_dead_letter(StoredDeadLetter letter) = 0;
    virtual rt::Task<LaneResult<std::vector<StoredDeadLetter>>> load_dead_letters() = 0;
    virtual rt::Task<LaneResult<void>> clear_dead_letters() = 0;
    virtual rt::Task<LaneResult<void>> clear_all() = 0;
};

// Keeps both lists in memory and rewrites the whole file (pretty JSON) on every change. A file is
// replaced through a temporary file and a rename, so a reader or a crash sees the old or the new
// content, never a torn one; writes of one file are serialised.
class LocalStorage final : public Storage {
public:
    // Creates the directory (with parents) and loads what the two files hold; a file that is missing
    // or does not read is skipped. Fails only when the directory cannot be created: Other
    // "Failed to create storage directory: {}".
    static rt::Task<LaneResult<std::shared_ptr<LocalStorage>>> open(std::filesystem::path base_dir);

    explicit LocalStorage(std::filesystem::path base_dir) : base_dir_(std::move(base_dir)) {}

    rt::Task<LaneResult<void>> save_command(StoredCommand command) override;
    rt::Task<LaneResult<std::vector<StoredCommand>>> load_commands() override;
    rt::Task<LaneResult<void>> remove_command(std::string id) override;
    rt::Task<LaneResult<void>> save_dead_letter(StoredDeadLetter letter) override;
    rt::Task<LaneResult<std::vector<StoredDeadLetter>>> load_dead_letters() override;
    rt::Task<LaneResult<void>> clear_dead_letters() override;
    rt::Task<LaneResult<void>> clear_all() override;

    std::filesystem::path commands_path() const { return base_dir_ / "commands.json"; }
    std::filesystem::path dead_letters_path() const { return base_dir_ / "dead_letters.json"; }

private:
    rt::Task<void> load_from_disk();
    rt::Task<LaneResult<void>> persist_commands();
    rt::Task<LaneResult<void>> persist_dead_letters();

    std::filesystem::path base_dir_;
    rt::RwLock commands_lock_;
    std::map<std::string, StoredCommand> commands_;
    rt::RwLock letters_lock_;
    std::vector<StoredDeadLetter> letters_;
    // One writer per file at a time, so two rewrites never share a temporary file.
    rt::Mutex commands_file_mutex_;
    rt::Mutex letters_file_mutex_;
};

}  // namespace zelvor::lane
