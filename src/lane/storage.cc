/*
 * Keeps commands and dead letters in memory and mirrors each list to its own JSON file. Opening
 * creates the directory and fills both lists from disk before the caller gets the storage. A save,
 * removal or dead-letter clear changes memory under a write lock, releases it, then rewrites the
 * whole file from a fresh read lock. Loads answer from memory alone. A rewrite takes the list's
 * lock first and the file's mutex second, and file work runs through rt::spawn_blocking.
 */
#include "lane/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/rt/blocking.h"

namespace zelvor::lane {

namespace {

// The whole file as text, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    // An empty file yields an empty string, not nothing; it is then up to the JSON reader to
    // reject it.
    return std::move(out).str();
}

// Writes `text` to a temporary file beside `target` and renames it over `target`.
base::Result<void> replace_file(const std::filesystem::path& target, const std::string& text) {
    std::filesystem::path temp = target;
    // Staying in the target's directory keeps both names on one file system, which rename needs.
    // For commands.json the name is commands.json.tmp, and O_TRUNC below discards whatever an
    // earlier run left in it.
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::Error::from_errno(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so each round continues from the bytes already
        // done.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close and unlink may overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return base::Error::from_errno(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return base::Error::from_errno(err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return base::Error::from_errno(err);
    }
    return base::ok();
}

// Takes both arguments by value so that the coroutine, and then the job, own them whatever the
// caller does with its own.
rt::Task<base::Result<void>> replace_file_blocking(std::filesystem::path target, std::string text) {
    auto job = rt::spawn_blocking([target = std::move(target), text = std::move(text)] {
        return replace_file(target, text);
    });
    co_return co_await std::move(job);
}

}  // namespace

rt::Task<LaneResult<std::shared_ptr<LocalStorage>>> LocalStorage::open(std::filesystem::path base_dir) {
    // The job gets a copy of base_dir, since the original is moved into the storage afterwards.
    auto make_dir = rt::spawn_blocking([base_dir]() -> base::Result<void> {
        std::error_code ec;
        std::filesystem::create_directories(base_dir, ec);
        if (ec) return base::Error::from_error_code(ec);
        return base::ok();
    });
    base::Result<void> made = co_await std::move(make_dir);
    if (!made) {
        co_return LaneError::other(fmt::format("Failed to create storage directory: {}", made.error().message()))
            .into_error();
    }
    auto storage = std::make_shared<LocalStorage>(std::move(base_dir));
    co_await storage->load_from_disk();
    co_return storage;
}

// Reads both files in one job, then fills each list under its own lock. The files are judged
// separately, so a bad one does not stop the other from loading.
rt::Task<void> LocalStorage::load_from_disk() {
    std::filesystem::path commands_file = commands_path();
    std::filesystem::path letters_file = dead_letters_path();
    auto read_both = rt::spawn_blocking([commands_file, letters_file] {
        return std::make_pair(read_text(commands_file), read_text(letters_file));
    });
    auto [commands_text, letters_text] = co_await std::move(read_both);
    if (commands_text) {
        // A file that does not read is skipped whole; the next rewrite replaces it.
        if (auto commands = json::read<std::vector<StoredCommand>>(*commands_text)) {
            auto guard = co_await commands_lock_.write();
            for (StoredCommand& command : *commands) {
                // The copy becomes the map key while the record keeps its own id. If the file
                // lists an id twice, the later record wins.
                std::string id = command.id;
                commands_[std::move(id)] = std::move(command);
            }
        }
    }
    if (letters_text) {
        if (auto letters = json::read<std::vector<StoredDeadLetter>>(*letters_text)) {
            auto guard = co_await letters_lock_.write();
            letters_ = std::move(*letters);
        }
    }
}

// Inserts the command or replaces the one with the same id. When the rewrite fails, the caller
// gets the error but the change stays in memory, so a later successful rewrite includes it.
rt::Task<LaneResult<void>> LocalStorage::save_command(StoredCommand command) {
    {
        // This guard must end with its block: persist_commands takes the same lock for reading and
        // would otherwise wait for its own caller.
        auto guard = co_await commands_lock_.write();
        std::string id = command.id;
        commands_[std::move(id)] = std::move(command);
    }
    co_return co_await persist_commands();
}

// Returns copies in id order, as the map sorts them, not in the order they were saved.
rt::Task<LaneResult<std::vector<StoredCommand>>> LocalStorage::load_commands() {
    auto guard = co_await commands_lock_.read();
    std::vector<StoredCommand> out;
    out.reserve(commands_.size());
    for (const auto& [id, command] : commands_) out.push_back(command);
    co_return out;
}

// An unknown id erases nothing, yet the file is still rewritten.
rt::Task<LaneResult<void>> LocalStorage::remove_command(std::string id) {
    {
        auto guard = co_await commands_lock_.write();
        commands_.erase(id);
    }
    co_return co_await persist_commands();
}

// Appends without looking for duplicates, so the list keeps arrival order.
rt::Task<LaneResult<void>> LocalStorage::save_dead_letter(StoredDeadLetter letter) {
    {
        auto guard = co_await letters_lock_.write();
        letters_.push_back(std::move(letter));
    }
    co_return co_await persist_dead_letters();
}

rt::Task<LaneResult<std::vector<StoredDeadLetter>>> LocalStorage::load_dead_letters() {
    auto guard = co_await letters_lock_.read();
    co_return letters_;
}

// Leaves a file holding an empty list, whereas clear_all deletes the file.
rt::Task<LaneResult<void>> LocalStorage::clear_dead_letters() {
    {
        auto guard = co_await letters_lock_.write();
        letters_.clear();
    }
    co_return co_await persist_dead_letters();
}

// Empties the lists one after the other, never holding both locks, so another task can see the
// commands gone while the letters remain.
rt::Task<LaneResult<void>> LocalStorage::clear_all() {
    {
        auto guard = co_await commands_lock_.write();
        commands_.clear();
    }
    {
        auto guard = co_await letters_lock_.write();
        letters_.clear();
    }
    std::filesystem::path commands_file = commands_path();
    std::filesystem::path letters_file = dead_letters_path();
    auto remove_both = rt::spawn_blocking([commands_file, letters_file] {
        std::error_code ignored;
        std::filesystem::remove(commands_file, ignored);
        std::filesystem::remove(letters_file, ignored);
    });
    co_await std::move(remove_both);
    co_return base::ok();
}

rt::Task<LaneResult<void>> LocalStorage::persist_commands() {
    // The read lock is held through the write, so no change slips in between serialising and
    // writing; the file mutex keeps two rewrites from sharing the temporary file.
    auto guard = co_await commands_lock_.read();
    std::vector<StoredCommand> list;
    list.reserve(commands_.size());
    for (const auto& [id, command] : commands_) list.push_back(command);
    // Serialised before waiting for the file mutex; the text cannot go stale there because the
    // read lock keeps writers out.
    std::string text = json::write_pretty(list);
    auto file_guard = co_await commands_file_mutex_.lock();
    base::Result<void> written = co_await replace_file_blocking(commands_path(), std::move(text));
    if (!written) {
        co_return LaneError::other(fmt::format("Failed to write commands file: {}", written.error().message()))
            .into_error();
    }
    co_return base::ok();
}

// Follows the same lock order as persist_commands, but serialises the vector directly, with no map
// to flatten first.
rt::Task<LaneResult<void>> LocalStorage::persist_dead_letters() {
    auto guard = co_await letters_lock_.read();
    std::string text = json::write_pretty(letters_);
    auto file_guard = co_await letters_file_mutex_.lock();
    base::Result<void> written = co_await replace_file_blocking(dead_letters_path(), std::move(text));
    if (!written) {
        co_return LaneError::other(
            fmt::format("Failed to write dead letters file: {}", written.error().message()))
            .into_error();
    }
    co_return base::ok();
}

}  // namespace zelvor::lane
