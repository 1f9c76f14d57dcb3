// core/trace — a list of events read straight from the text this program writes for it.
// A session's trace file holds thousands of small objects of plain strings and integers; reading them
// through a parsed document costs several times the reading of the text itself. This reader takes the
// members in their declared order, strings without escapes and plain integers, and declines anything
// else; the full reader then reads the text, so what comes out (or why not) never depends on which
// reader ran.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/json/extent.h"
#include "base/json/json.h"
#include "core/trace/trace.h"

namespace zelvor::core::trace {
namespace {

enum Field : int { schema, kind, name, success, exit_code, duration_ms, output_bytes, metadata_keys, artifact_uris, details };
constexpr std::string_view kFieldKeys[] = {"schema",       "kind",          "name",          "success", "exit_code",
                                           "duration_ms", "output_bytes", "metadata_keys", "artifact_uris", "details"};
constexpr unsigned kRequired = (1u << schema) | (1u << kind) | (1u << name) | (1u << success) | (1u << exit_code) |
                               (1u << duration_ms) | (1u << output_bytes);
// {"schema":"","kind":"tool_execution","name":"","success":true,"exit_code":0,"duration_ms":0,"output_bytes":0}
constexpr std::size_t kLeastEventBytes = 109;
// Deeper details go to the full reader, which bounds nesting over the whole text.
constexpr unsigned kMaxDetailsDepth = 16;

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Into a std::vector or a TraceEventBlocks: each event is made in its place and read into it.
    template <class List>
    bool events(List& out) {
        if (!take('[')) return false;
        if (!take(']')) {
            do {
                if (!event(out.emplace_back())) return false;
            } while (take(','));
            if (!take(']')) return false;
        }
        blanks();
        return p_ == s_.size();
    }

private:
    void blanks() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
    }
    bool take(char c) {
        blanks();
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // Printable ASCII without escapes.
    bool plain_string(std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t start = p_;
        for (; p_ < s_.size(); ++p_) {
            const auto c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                out = s_.substr(start, p_ - start);
                ++p_;
                return true;
            }
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        }
        return false;
    }
    bool string_into(std::string& out) {
        std::string_view text;
        if (!plain_string(text)) return false;
        out.assign(text);
        return true;
    }
    bool strings_into(std::vector<std::string>& out) {
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            if (!string_into(out.emplace_back())) return false;
        } while (take(','));
        return take(']');
    }
    bool word(std::string_view w) {
        blanks();
        if (s_.substr(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }
    bool boolean(bool& out) {
        if (word("true")) return out = true, true;
        if (word("false")) return out = false, true;
        return false;
    }
    // Digits without a fraction or exponent, within `limit`.
    bool magnitude(std::uint64_t& out, std::uint64_t limit) {
        if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') return false;
        out = 0;
        if (s_[p_] == '0') {
            ++p_;
        } else {
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
                const std::uint64_t digit = static_cast<std::uint64_t>(s_[p_] - '0');
                if (out > (limit - digit) / 10) return false;
                out = out * 10 + digit;
                ++p_;
            }
        }
        return p_ == s_.size() || (s_[p_] != '.' && s_[p_] != 'e' && s_[p_] != 'E' && (s_[p_] < '0' || s_[p_] > '9'));
    }
    bool unsigned_into(std::uint64_t& out) {
        blanks();
        return magnitude(out, std::numeric_limits<std::uint64_t>::max());
    }
    bool signed_into(std::int32_t& out) {
        blanks();
        const bool negative = p_ < s_.size() && s_[p_] == '-';
        if (negative) ++p_;
        std::uint64_t m = 0;
        constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
        if (!magnitude(m, negative ? kMax + 1 : kMax) || (negative && m == 0)) return false;
        out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(m)) : static_cast<std::int32_t>(m);
        return true;
    }

    // Any value, read by the full reader from its own text once its end is found.
    bool details_into(std::optional<nlohmann::json>& out) {
        blanks();
        const std::size_t start = p_;
        auto past = base::json::value_end(s_, start, kMaxDetailsDepth);
        if (!past) return false;
        p_ = *past;
        auto value = base::json::read<nlohmann::json>(s_.substr(start, p_ - start));
        if (!value) return false;
        if (value->is_null()) {
            out.reset();
        } else {
            out = std::move(*value);
        }
        return true;
    }

    bool field(int f, TraceEvent& e) {
        switch (f) {
            case schema: return string_into(e.schema);
            case kind: {
                std::string_view text;
                if (!plain_string(text)) return false;
                if (text == "tool_execution") {
                    e.kind = TraceEventKind::tool_execution;
                } else if (text == "program_execution") {
                    e.kind = TraceEventKind::program_execution;
                } else {
                    return false;
                }
                return true;
            }
            case name: return string_into(e.name);
            case success: return boolean(e.success);
            case exit_code: return signed_into(e.exit_code);
            case duration_ms: return unsigned_into(e.duration_ms);
            case output_bytes: return unsigned_into(e.output_bytes);
            case metadata_keys: return strings_into(e.metadata_keys);
            case artifact_uris: return strings_into(e.artifact_uris);
            case details: return details_into(e.details);
        }
        return false;
    }

    // The members in declared order, each once, every required one present.
    bool event(TraceEvent& e) {
        if (!take('{')) return false;
        unsigned seen = 0;
        int next = 0;
        if (!take('}')) {
            do {
                std::string_view key;
                if (!plain_string(key) || !take(':')) return false;
                int f = next;
                while (f <= details && kFieldKeys[f] != key) ++f;
                if (f > details || !field(f, e)) return false;
                seen |= 1u << f;
                next = f + 1;
            } while (take(','));
            if (!take('}')) return false;
        }
        return (seen & kRequired) == kRequired;
    }

    std::string_view s_;
    std::size_t p_ = 0;
};

}  // namespace

std::optional<std::vector<TraceEvent>> read_written_events(std::string_view text) {
    // Positions past 32 bits are the full reader's to refuse.
    if (text.size() >= (std::uint64_t{1} << 32)) return std::nullopt;
    std::vector<TraceEvent> events;
    // Room for every event at once, so the list is not moved while it grows: an event takes at least
    // kLeastEventBytes of text (the room beyond what is used is never touched).
    events.reserve(text.size() / kLeastEventBytes + 1);
    if (!Reader(text).events(events)) return std::nullopt;
    return events;
}

std::optional<TraceEventBlocks> read_written_event_blocks(std::string_view text) {
    if (text.size() >= (std::uint64_t{1} << 32)) return std::nullopt;
    TraceEventBlocks events;
    if (!Reader(text).events(events)) return std::nullopt;
    return events;
}

}  // namespace zelvor::core::trace
