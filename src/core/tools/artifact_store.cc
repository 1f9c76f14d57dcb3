/*
 * Shortens oversized tool output to a preview that names an artifact, and keeps artifacts in a
 * bounded in-memory store that can be saved to and loaded from a manifest. The artifact URI is the
 * link between the two halves: truncation derives it from the tool name and the output, and the
 * store uses it as its key. Truncation stores nothing itself, so the full content has to be handed
 * to put separately. Store operations share one State under a reader-writer lock, and the oldest
 * entries are evicted first when a limit is exceeded.
 */
#include "base/util/revision.h"
#include "core/tools/artifact_store.h"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/util/siphash.h"
#include "base/util/utf8.h"
#include "core/tools/file_io.h"

namespace zelvor::core::tools {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_safe_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One "_" per character that is not an ASCII letter, digit, "_" or "-".
std::string safe_tool_name(std::string_view name) {
    // Different names can give the same result: "a.b" and "a/b" both become "a_b". The hash beside
    // it in the artifact id is taken over the original name, which keeps such tools apart.
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        if (is_safe_name_byte(name[i])) {
            out.push_back(name[i]);
            ++i;
            continue;
        }
        out.push_back('_');
        // Advances by the whole decoded unit, so a two-byte "é" yields one "_" and not two.
        i += base::util::decode_utf8_unit(name, i).length;
    }
    return out;
}

// Equal tool name and output give an equal hash, so repeating the same result leads to the same
// URI and replaces the stored entry instead of adding one. The separator and the length mark where
// the name ends and how long the output is, so text cannot shift from one to the other and feed
// the same bytes.
std::uint64_t output_hash(std::string_view tool_name, std::string_view output) {
    base::util::SipHasher13 h(0, 0);
    static constexpr char kSeparator = '\xFF';
    h.write(tool_name);
    h.write(std::string_view(&kSeparator, 1));
    char length[8];
    std::uint64_t n = output.size();
    // Writes the length least significant byte first whatever the machine's byte order: 300
    // becomes 2C 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    h.write(std::string_view(length, sizeof length));
    h.write(output);
    h.write(std::string_view(&kSeparator, 1));
    return h.finish();
}

base::Error io_error(std::error_code ec, std::string outer) {
    return base::Error::from_error_code(ec).context(std::move(outer));
}

}  // namespace

std::pair<std::string, std::optional<ToolOutputArtifact>> truncate_tool_output_with_artifact(
    std::string_view tool_name, std::string_view output, std::optional<std::uint64_t> source_bytes) {
    if (output.size() <= kMaxToolOutputBytes) return {std::string(output), std::nullopt};
    // The cut moves back to the start of a character. If the limit falls on the third byte of a
    // three-byte character, it moves back two bytes and the character is left out whole. Reading
    // output[cut] is in range because the output is longer than the limit here.
    std::size_t cut = kMaxToolOutputBytes;
    while (cut > 0 && is_continuation_byte(output[cut])) --cut;
    std::uint64_t hash = output_hash(tool_name, output);
    std::string safe = safe_tool_name(tool_name);
    ToolOutputArtifact artifact;
    artifact.artifact_id = fmt::format("tool-output:{}:{:016x}", safe, hash);
    artifact.artifact_uri = fmt::format("zelvor://tool-output/{}/{:016x}", safe, hash);
    // Counts the output received here, even when `source_bytes` says the tool had already cut it;
    // that larger figure appears only in the notice text.
    artifact.original_bytes = output.size();
    artifact.shown_bytes = cut;
    const std::string stored =
        source_bytes ? fmt::format("Artifact of the {} bytes the tool kept (itself cut from {} bytes): {}", output.size(),
                                   *source_bytes, artifact.artifact_uri)
                     : fmt::format("Full output artifact: {}", artifact.artifact_uri);
    std::string shown = fmt::format(
        "{}\n\n[tool output truncated: showing the first {} of {} bytes. {}. Use narrower "
        "arguments such as offset/limit or filtering when possible.]",
        output.substr(0, cut), cut, output.size(), stored);
    return {std::move(shown), std::move(artifact)};
}

nlohmann::json merge_tool_output_artifact_metadata(std::optional<nlohmann::json> metadata,
                                                   const ToolOutputArtifact& artifact) {
    nlohmann::json entry = {
        {"artifact_id", artifact.artifact_id},
        {"artifact_uri", artifact.artifact_uri},
        {"original_bytes", artifact.original_bytes},
        {"shown_bytes", artifact.shown_bytes},
    };
    if (!metadata) return nlohmann::json{{"artifact", std::move(entry)}};
    // Existing object metadata keeps its other keys, but an earlier "artifact" entry is
    // overwritten.
    if (metadata->is_object()) {
        (*metadata)["artifact"] = std::move(entry);
        return std::move(*metadata);
    }
    // Metadata that is not an object cannot take a key, so it is wrapped: "abc" becomes an object
    // with the new "artifact" entry and "previous_metadata" set to "abc". A present JSON null is
    // wrapped the same way.
    nlohmann::json out = nlohmann::json::object();
    out["artifact"] = std::move(entry);
    out["previous_metadata"] = std::move(*metadata);
    return out;
}

// Under the lock, `order` and `by_uri` hold the same URIs, each once, and `total_bytes` is the sum
// of their content sizes. Code that changes one of the three must change the others before
// unlocking.
struct ArtifactStore::State {
    mutable std::shared_mutex mutex;
    std::deque<std::string> order;  // URIs, oldest first
    std::unordered_map<std::string, ToolArtifact> by_uri;
    std::uint64_t total_bytes = 0;
    std::uint64_t revision = 0;

    // Stops at zero, since an unsigned underflow would give a huge total and make put evict
    // everything.
    void subtract(std::uint64_t n) { total_bytes = n > total_bytes ? 0 : total_bytes - n; }
};

ArtifactStore::ArtifactStore(std::shared_ptr<State> state, std::uint64_t max_artifacts, std::uint64_t max_bytes)
    : state_(std::move(state)), max_artifacts_(max_artifacts), max_bytes_(max_bytes) {}

ArtifactStore ArtifactStore::with_limits(std::uint64_t max_artifacts, std::uint64_t max_bytes) {
    return ArtifactStore(std::make_shared<State>(), max_artifacts, max_bytes);
}

void ArtifactStore::put(ToolArtifact artifact) {
    std::vector<ToolArtifact> evicted;  // freed after the lock is released
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    std::string key = artifact.artifact_uri;
    // A known URI is removed completely first, so its old size is not counted twice and it moves
    // to the newest position. Finding it in `order` is a linear scan.
    if (auto it = s.by_uri.find(key); it != s.by_uri.end()) {
        s.subtract(it->second.content.size());
        evicted.push_back(std::move(it->second));
        s.by_uri.erase(it);
        for (auto q = s.order.begin(); q != s.order.end(); ++q) {
            if (*q == key) {
                s.order.erase(q);
                break;
            }
        }
    }
    s.total_bytes += artifact.content.size();
    s.revision = base::util::next_revision();
    s.order.push_back(key);
    s.by_uri.insert_or_assign(std::move(key), std::move(artifact));
    // Evicts from the oldest end until both limits hold. With a limit of 100 bytes and entries of
    // 60 and 30, adding 40 makes 130; dropping the 60 leaves 70 and the loop stops. An artifact
    // larger than the byte limit on its own ends up evicted too, after all the others.
    while ((s.by_uri.size() > max_artifacts_ || s.total_bytes > max_bytes_) && !s.order.empty()) {
        std::string oldest = std::move(s.order.front());
        s.order.pop_front();
        if (auto it = s.by_uri.find(oldest); it != s.by_uri.end()) {
            s.subtract(it->second.content.size());
            evicted.push_back(std::move(it->second));
            s.by_uri.erase(it);
        }
    }
    lock.unlock();
}

// Copies the artifacts oldest first under the shared lock, so callers can work on the result
// without holding it.
std::vector<ToolArtifact> ArtifactStore::ordered_artifacts() const {
    std::shared_lock lock(state_->mutex);
    std::vector<ToolArtifact> out;
    out.reserve(state_->order.size());
    for (const std::string& uri : state_->order) {
        if (auto it = state_->by_uri.find(uri); it != state_->by_uri.end()) out.push_back(it->second);
    }
    return out;
}

std::uint64_t ArtifactStore::total_bytes() const {
    std::shared_lock lock(state_->mutex);
    return state_->total_bytes;
}

std::uint64_t ArtifactStore::revision() const {
    std::shared_lock lock(state_->mutex);
    return state_->revision;
}

base::Result<void> ArtifactStore::save_to_dir(const std::filesystem::path& dir) const {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return io_error(ec, fmt::format("failed to create artifact directory '{}'", dir.string()));
    // The snapshot is taken before serializing and writing, so slow disk work does not block put;
    // artifacts added after this point are not in the manifest.
    ArtifactStoreSnapshot snapshot{ordered_artifacts()};
    std::string text = base::json::write_pretty(snapshot);
    std::filesystem::path file = dir / kArtifactManifestName;
    base::Result<void> written = detail::write_file_atomically(file, text);
    if (!written) {
        return std::move(written).error().context(fmt::format("failed to write artifact manifest '{}'", file.string()));
    }
    return base::ok();
}

base::Result<ArtifactStore> ArtifactStore::load_from_dir(const std::filesystem::path& dir) {
    std::filesystem::path file = dir / kArtifactManifestName;
    ArtifactStore store = with_limits(kDefaultMaxArtifacts, kDefaultMaxArtifactBytes);
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::status(file, ec);
    // Only a file that is not there counts as "no artifacts"; any other failure to look it up is
    // reported, so a later save never overwrites artifacts that merely could not be read.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return io_error(ec, fmt::format("failed to read artifact manifest '{}'", file.string()));
    }
    if (status.type() == std::filesystem::file_type::not_found) return store;
    base::Result<std::string> text = detail::read_whole_file(file);
    if (!text) return std::move(text).error().context(fmt::format("failed to read artifact manifest '{}'", file.string()));
    if (auto bad = base::util::validate_utf8(*text)) {
        return base::Error(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", bad->valid_up_to))
            .context(fmt::format("failed to read artifact manifest '{}'", file.string()));
    }
    base::Result<ArtifactStoreSnapshot> snapshot = base::json::read<ArtifactStoreSnapshot>(*text);
    if (!snapshot) return std::move(snapshot).error().context("failed to parse artifact store snapshot");
    // Replaying the manifest through put in its saved order restores the eviction order and the
    // byte total. The default limits apply here, so a manifest that exceeds them loses its oldest
    // entries while loading.
    for (ToolArtifact& artifact : snapshot->artifacts) store.put(std::move(artifact));
    return store;
}

}  // namespace zelvor::core::tools
