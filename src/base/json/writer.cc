#include "base/json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/json/parser.h"

namespace zelvor::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (first byte >= 0x80), or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const detail::Utf8Lead lead = detail::utf8_lead(static_cast<unsigned char>(s[i]));
    const std::size_t n = lead.continuation;
    if (n == 0 || s.size() - i - 1 < n) return 0;
    unsigned char lo = lead.lo, hi = lead.hi;
    for (std::size_t k = 1; k <= n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
    }
    return n + 1;
}

// The text as valid UTF-8: each byte that starts no valid sequence becomes U+FFFD.
std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
        } else if (std::size_t n = utf8_length(s, i); n != 0) {
            i += n;
        } else {
            out.append(s, run, i - run);
            out += "\xEF\xBF\xBD";
            run = ++i;
        }
    }
    out.append(s, run, std::string_view::npos);
    return out;
}

// Shortest digits and decimal exponent (value = d.ddd x 10^exponent), laid out by the writer's rule.
template <class F>
void append_shortest(std::string& out, F value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    bool negative = !sci.empty() && sci[0] == '-';
    if (negative) sci.remove_prefix(1);
    std::size_t e_at = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e_at)) {
        if (ch != '.') digits += ch;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    if (negative) out += '-';
    if (exponent >= 0 && exponent < 16) {
        auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len, std::string::npos);
        }
    } else if (exponent < 0 && exponent >= -5) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
}

// Prints or rebuilds a free-form value through a Writer. The depth is checked here as well, so no
// Writer can make this recurse without bound.
template <class J>
void emit(Writer& w, const J& v, unsigned depth = 0) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: w.null(); return;
        case nlohmann::json::value_t::boolean: w.boolean(v.template get<bool>()); return;
        case nlohmann::json::value_t::number_integer:
            w.signed_integer(v.template get_ref<const typename J::number_integer_t&>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            w.unsigned_integer(v.template get_ref<const typename J::number_unsigned_t&>());
            return;
        case nlohmann::json::value_t::number_float:
            w.number(static_cast<double>(v.template get_ref<const typename J::number_float_t&>()));
            return;
        case nlohmann::json::value_t::string: w.string(v.template get_ref<const typename J::string_t&>()); return;
        case nlohmann::json::value_t::array:
            if (depth >= kMaxWriteDepth) throw DepthError();
            w.begin_array();
            for (const auto& item : v) emit(w, item, depth + 1);
            w.end_array();
            return;
        case nlohmann::json::value_t::object:
            if (depth >= kMaxWriteDepth) throw DepthError();
            w.begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                w.key(it.key());
                emit(w, it.value(), depth + 1);
            }
            w.end_object();
            return;
        case nlohmann::json::value_t::binary: {
            // No JSON text form; written as the list of its bytes.
            w.begin_array();
            for (auto byte : v.get_binary()) w.unsigned_integer(byte);
            w.end_array();
            return;
        }
    }
}

static_assert(kMaxWriteDepth == detail::kMaxNesting, "the writers refuse exactly what the reader would");

}  // namespace

DepthError::DepthError()
    : std::runtime_error("recursion limit exceeded: the JSON value is nested deeper than " +
                         std::to_string(kMaxWriteDepth) + " levels") {}

namespace {

// The bytes of `w` that append_string cannot copy as they are (a control character, a quote, a
// backslash, a byte beyond ASCII), each marked by its high bit. Above the first marked byte a mark
// may be wrong (a borrow runs on from the byte that needs care); the first one is always right, and
// no mark at all means no byte needs care.
constexpr std::uint64_t care_marks(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (w - 0x2020202020202020ULL) & ~w & highs;
    return (w & highs) | below_space | has_zero(w ^ 0x2222222222222222ULL) | has_zero(w ^ 0x5C5C5C5C5C5C5C5CULL);
}

// Strings up to this long that need no care go out through a buffer on the stack.
constexpr std::size_t kShortString = 62;

// How append_string writes each byte: as it is, as the start of a UTF-8 sequence to check, or
// escaped: the letter after the backslash, or 'u' for the \u00XX form.
constexpr char kPlain = 0;
constexpr char kUtf8Lead = 1;
constexpr std::array<char, 256> kStringBytes = [] {
    std::array<char, 256> out{};
    for (int c = 0; c < 0x20; ++c) out[c] = 'u';
    for (int c = 0x80; c < 0x100; ++c) out[c] = kUtf8Lead;
    out['"'] = '"';
    out['\\'] = '\\';
    out['\n'] = 'n';
    out['\t'] = 't';
    out['\r'] = 'r';
    out['\b'] = 'b';
    out['\f'] = 'f';
    return out;
}();

// How many bytes from the start of `value` go out as they are, eight at a time: most strings (keys,
// names, ids) are plain through and through.
std::size_t plain_prefix(std::string_view value) {
    static_assert(std::endian::native == std::endian::little, "the first marked byte is the lowest one");
    const char* const data = value.data();
    const std::size_t n = value.size();
    std::size_t i = 0;
    for (;;) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            if (const std::uint64_t marks = care_marks(w); marks != 0) {
                return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
            }
            i += 8;
        } else {
            while (i < n && kStringBytes[static_cast<unsigned char>(data[i])] == kPlain) ++i;
            return i;
        }
    }
}

// `text` (short, and plain through and through) in quotes with `after` (at most two bytes) behind
// it, in one append.
void append_quoted_plain(std::string& out, std::string_view text, std::string_view after) {
    char quoted[kShortString + 4];
    quoted[0] = '"';
    if (!text.empty()) std::memcpy(quoted + 1, text.data(), text.size());
    quoted[text.size() + 1] = '"';
    if (!after.empty()) std::memcpy(quoted + text.size() + 2, after.data(), after.size());
    out.append(quoted, text.size() + 2 + after.size());
}

// append_string with the length of `value`'s plain prefix already measured.
void append_string_after_plain(std::string& out, std::string_view value, std::size_t plain);

}  // namespace

void append_string(std::string& out, std::string_view value) {
    // The plain text up to the first byte that needs care goes out in one copy.
    const std::size_t plain = plain_prefix(value);
    if (plain == value.size() && plain <= kShortString) {
        // Most strings are short and plain: written with their quotes in one append.
        append_quoted_plain(out, value, {});
        return;
    }
    append_string_after_plain(out, value, plain);
}

namespace {

void append_string_after_plain(std::string& out, std::string_view value, std::size_t plain) {
    const char* const data = value.data();
    const std::size_t n = value.size();
    std::size_t i = plain;
    // Room for the text and its quotes, grown as appends grow a string: reserving the exact size on
    // every call would copy a long output once per string written into it.
    if (const std::size_t want = out.size() + n + 2; want > out.capacity()) {
        out.reserve(std::max(want, 2 * out.capacity()));
    }
    out += '"';
    out.append(data, i);
    if (i == n) {
        out += '"';
        return;
    }
    // The rest is written straight into room made at the output's end (plain text takes a byte a
    // byte, an escape up to six) and the output cut to what it took. Only new room is zeroed.
    std::size_t at = out.size();
    std::size_t room_end = at;
    char* buf = out.data();
    auto grow = [&](std::size_t need) {
        const std::size_t rest = n - i;
        const std::size_t want = at + std::max(need, rest + rest / 2 + 16);
        if (want > out.capacity()) out.reserve(std::max(want, 2 * out.capacity()));
        out.resize(want);
        buf = out.data();
        room_end = want;
    };
    while (i < n) {
        if (i + 8 <= n) {
            // Eight bytes copied before they are looked at: those before the first that needs care
            // stay, the rest are written again from there.
            if (room_end - at < 8) grow(8);
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            std::memcpy(buf + at, &w, 8);
            const std::uint64_t marks = care_marks(w);
            if (marks == 0) {
                i += 8;
                at += 8;
                continue;
            }
            const auto plain = static_cast<std::size_t>(std::countr_zero(marks)) / 8;
            i += plain;
            at += plain;
        }
        if (room_end - at < 6) grow(6);
        const auto c = static_cast<unsigned char>(data[i]);
        const char how = kStringBytes[c];
        char* o = buf + at;
        if (how == kPlain) {
            o[0] = static_cast<char>(c);
            at += 1;
            ++i;
        } else if (how == kUtf8Lead) {
            if (const std::size_t length = utf8_length(value, i); length != 0) {
                std::memcpy(o, data + i, length);
                at += length;
                i += length;
            } else {
                std::memcpy(o, "\xEF\xBF\xBD", 3);
                at += 3;
                ++i;
            }
        } else if (how == 'u') {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            std::memcpy(o, escape, sizeof escape);
            at += sizeof escape;
            ++i;
        } else {
            o[0] = '\\';
            o[1] = how;
            at += 2;
            ++i;
        }
    }
    out.resize(at);
    out += '"';
}

}  // namespace

void append_number(std::string& out, double value) { append_shortest(out, value); }
void append_number(std::string& out, float value) { append_shortest(out, value); }

double float32_number(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    double out = 0;
    std::from_chars(buf, result.ptr, out);
    return out;
}

// ---- TextWriter ----------------------------------------------------------------------------

TextWriter TextWriter::inside(std::string& out, const TextAt& at) {
    if (at.depth > kMaxWriteDepth) throw DepthError();
    TextWriter w(out, at.pretty ? Style::pretty : Style::compact);
    for (std::size_t i = 0; i < at.depth; ++i) w.has_items_.push(true);
    if (!w.has_items_.empty()) w.has_items_.set_back(at.has_items);
    return w;
}

std::optional<Writer::TextAt> TextWriter::text_at() const {
    if (after_key_ || has_items_.empty()) return std::nullopt;
    return TextAt{pretty_, has_items_.size(), has_items_.back()};
}

void TextWriter::take_items(std::string_view items) {
    out_ += items;
    took_items(!items.empty());
}

void TextWriter::took_items(bool any) {
    if (any && !has_items_.empty()) has_items_.set_back(true);
}

void TextWriter::separate() {
    if (has_items_.empty()) return;
    if (has_items_.back()) out_.push_back(',');
    has_items_.set_back(true);
    if (pretty_) {
        out_ += '\n';
        out_.append(2 * has_items_.size(), ' ');
    }
}

void TextWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    separate();
}

void TextWriter::close(char bracket) {
    bool had_items = has_items_.back();
    has_items_.pop();
    if (pretty_ && had_items) {
        out_ += '\n';
        out_.append(2 * has_items_.size(), ' ');
    }
    out_ += bracket;
}

void TextWriter::null() {
    before_value();
    out_ += "null";
}

void TextWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void TextWriter::signed_integer(std::int64_t value) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));  // the pointer pair takes a slower way
}

void TextWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));  // the pointer pair takes a slower way
}

void TextWriter::number(double value) {
    before_value();
    append_shortest(out_, value);
}

void TextWriter::number(float value) {
    before_value();
    append_shortest(out_, value);
}

void TextWriter::string(std::string_view value) {
    before_value();
    append_string(out_, value);
}

void TextWriter::open(char bracket) {
    if (has_items_.size() >= kMaxWriteDepth) throw DepthError();
    before_value();
    out_.push_back(bracket);
    has_items_.push(false);
}

void TextWriter::begin_object() { open('{'); }

void TextWriter::key(std::string_view key) {
    separate();
    const std::string_view colon = pretty_ ? ": " : ":";
    if (const std::size_t plain = plain_prefix(key); plain == key.size() && plain <= kShortString) {
        append_quoted_plain(out_, key, colon);
    } else {
        append_string_after_plain(out_, key, plain);
        out_ += colon;
    }
    after_key_ = true;
}

void TextWriter::end_object() { close('}'); }

void TextWriter::begin_array() { open('['); }

void TextWriter::end_array() { close(']'); }

void TextWriter::value(const nlohmann::json& value) { emit(*this, value); }

void TextWriter::raw_items(std::string_view items) {
    if (items.empty()) return;
    before_value();
    out_ += items;
}

void write_ordered(Writer& w, const nlohmann::ordered_json& value) { emit(w, value); }

// ---- TreeWriter ----------------------------------------------------------------------------

TreeWriter::TreeWriter(nlohmann::ordered_json& root) : root_(root) {}
TreeWriter::~TreeWriter() = default;

nlohmann::ordered_json& TreeWriter::slot() {
    if (open_.empty()) return root_;
    nlohmann::ordered_json& top = *open_.back();
    if (top.is_array()) {
        auto& items = top.get_ref<nlohmann::ordered_json::array_t&>();
        items.emplace_back();
        return items.back();
    }
    return top[key_];
}

void TreeWriter::null() { slot() = nullptr; }
void TreeWriter::boolean(bool value) { slot() = value; }
void TreeWriter::signed_integer(std::int64_t value) { slot() = value; }
void TreeWriter::unsigned_integer(std::uint64_t value) { slot() = value; }

void TreeWriter::number(double value) {
    if (std::isfinite(value)) {
        slot() = value;
    } else {
        slot() = nullptr;
    }
}

void TreeWriter::number(float value) {
    if (std::isfinite(value)) {
        slot() = float32_number(value);
    } else {
        slot() = nullptr;
    }
}

void TreeWriter::string(std::string_view value) { slot() = valid_utf8(value); }

void TreeWriter::begin_object() {
    if (open_.size() >= kMaxWriteDepth) throw DepthError();
    nlohmann::ordered_json& s = slot();
    s = nlohmann::ordered_json::object();
    open_.push_back(&s);
}

void TreeWriter::key(std::string_view key) { key_ = valid_utf8(key); }
void TreeWriter::end_object() { open_.pop_back(); }

void TreeWriter::begin_array() {
    if (open_.size() >= kMaxWriteDepth) throw DepthError();
    nlohmann::ordered_json& s = slot();
    s = nlohmann::ordered_json::array();
    open_.push_back(&s);
}

void TreeWriter::end_array() { open_.pop_back(); }

void TreeWriter::value(const nlohmann::json& value) { emit(*this, value); }

// ---- dump ----------------------------------------------------------------------------------

std::string dump(const nlohmann::json& value) {
    std::string out;
    TextWriter w(out);
    emit(w, value);
    return out;
}

std::string dump_pretty(const nlohmann::json& value) {
    std::string out;
    TextWriter w(out, TextWriter::Style::pretty);
    emit(w, value);
    return out;
}

std::string dump(const nlohmann::ordered_json& value) {
    std::string out;
    TextWriter w(out);
    emit(w, value);
    return out;
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
    std::string out;
    TextWriter w(out, TextWriter::Style::pretty);
    emit(w, value);
    return out;
}

Error depth_error(const DepthError& e) { return Error(e.what(), ErrorKind::invalid_input); }

Result<std::string> try_dump(const nlohmann::json& value) {
    try {
        return dump(value);
    } catch (const DepthError& e) {
        return depth_error(e);
    }
}

Result<std::string> try_dump_pretty(const nlohmann::json& value) {
    try {
        return dump_pretty(value);
    } catch (const DepthError& e) {
        return depth_error(e);
    }
}

}  // namespace zelvor::base::json
