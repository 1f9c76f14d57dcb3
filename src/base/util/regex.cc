/*
 * Wraps RE2 so that callers see byte offsets and optional groups instead of engine types.
 * Compiling turns the options into engine settings and yields an object sharing one immutable
 * expression. Full matches and searches go through match_at(), which turns the engine's pointers
 * into offsets; find_all() repeats the search over the same subject, and replace_all() builds its
 * result from those spans.
 */
#include "base/util/regex.h"

#include <re2/re2.h>

#include "base/util/utf8.h"

namespace zelvor::base::util {
namespace {

// The engine reads a null pointer as "no text", which would make empty groups look unmatched.
std::string_view non_null(std::string_view s) { return s.data() == nullptr ? std::string_view("", 0) : s; }

// Offsets come from subtracting pointers, so `subject` must be the very memory that was searched,
// not a copy of it. pieces[0] is the whole match and must be present.
RegexMatch to_match(std::string_view subject, const std::vector<re2::StringPiece>& pieces) {
    auto span_of = [&](const re2::StringPiece& p) {
        const auto start = static_cast<std::size_t>(p.data() - subject.data());
        return MatchSpan{start, start + p.size()};
    };
    RegexMatch m;
    m.span = span_of(pieces[0]);
    m.groups.reserve(pieces.size() - 1);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].data() == nullptr) {
            m.groups.emplace_back(std::nullopt);
        } else {
            m.groups.emplace_back(span_of(pieces[i]));
        }
    }
    return m;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
    re2::RE2::Options re_options;
    re_options.set_encoding(re2::RE2::Options::EncodingUTF8);
    re_options.set_log_errors(false);  // the error goes back to the caller, not to stderr
    re_options.set_case_sensitive(!options.case_insensitive);
    re_options.set_dot_nl(options.dot_nl);
    re_options.set_literal(options.literal);

    const re2::StringPiece raw(pattern.data(), pattern.size());
    std::shared_ptr<const re2::RE2> re;
    // A literal pattern gets no prefix, as "(?m)" would then be searched for as text.
    if (options.multiline && !options.literal) {
        // Line anchors are a flag of the pattern itself in this syntax.
        const std::string flagged = "(?m)" + std::string(pattern);
        re = std::make_shared<const re2::RE2>(flagged, re_options);
        if (!re->ok()) {
            // Report the error against the pattern as the caller wrote it.
            const re2::RE2 plain(raw, re_options);
            // If the plain pattern compiles and only the prefixed one fails, the check after this
            // block returns the prefixed one's error.
            if (!plain.ok()) return Error(plain.error(), ErrorKind::invalid_input);
        }
    } else {
        re = std::make_shared<const re2::RE2>(raw, re_options);
    }
    if (!re->ok()) return Error(re->error(), ErrorKind::invalid_input);
    return Regex(std::string(pattern), std::move(re));
}

int Regex::group_count() const { return re_->NumberOfCapturingGroups(); }

bool Regex::is_match(std::string_view subject) const {
    subject = non_null(subject);
    // Asking for no submatches spares the engine finding where the match lies.
    return re_->Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(),
                      re2::RE2::UNANCHORED, nullptr, 0);
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t from,
                                          bool anchor_both) const {
    subject = non_null(subject);
    if (from > subject.size()) return std::nullopt;
    // One slot more than there are groups, since slot 0 takes the whole match.
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(group_count()) + 1);
    const bool found = re_->Match(re2::StringPiece(subject.data(), subject.size()), from, subject.size(),
                                  anchor_both ? re2::RE2::ANCHOR_BOTH : re2::RE2::UNANCHORED,
                                  pieces.data(), static_cast<int>(pieces.size()));
    if (!found) return std::nullopt;
    return to_match(subject, pieces);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
    return match_at(subject, 0, true);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t from) const {
    return match_at(subject, from, false);
}

// For "a*" on "baac" the spans are 0-0, 1-3 and 4-4: the empty match at 3 touches the end of the
// previous one and is dropped. Each search gets the whole subject with a start offset, not a
// cut-off rest, so anchors and word boundaries see the text before it.
std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> matches;
    std::size_t from = 0;
    std::optional<std::size_t> last_end;
    while (from <= subject.size()) {
        std::optional<RegexMatch> m = search(subject, from);
        if (!m) break;
        // `last_end` is unset until a match is kept, so an empty match at offset 0 is reported.
        if (m->span.size() == 0 && last_end == m->span.start) {
            // Step over one whole character so no match starts inside it.
            if (m->span.start == subject.size()) break;
            from = m->span.start + decode_utf8_unit(subject, m->span.start).length;
            continue;
        }
        last_end = m->span.end;
        from = m->span.end;
        matches.push_back(std::move(*m));
        if (matches.back().span.size() == 0) {
            // The next search at the same place would find this empty match again.
            if (from == subject.size()) break;
            // Progress after an empty match rests on this step being at least one byte.
            from += decode_utf8_unit(subject, from).length;
        }
    }
    return matches;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t copied = 0;
    for (const RegexMatch& m : find_all(subject)) {
        // The spans arrive in order without overlap, so this length cannot go below zero. With "-"
        // replacing "a*", "baac" becomes "-b-c-".
        out.append(subject.substr(copied, m.span.start - copied));
        out.append(replacement);
        copied = m.span.end;
    }
    out.append(subject.substr(copied));
    return out;
}

}  // namespace zelvor::base::util
