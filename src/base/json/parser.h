// base/json — the strict parser core, shared by the Document builder and the free-form value
// builders. Internal to this folder: include it from its .cc files, and elsewhere through events.h.
//
// The parser calls a handler for each value:
//     null_value(begin, end)  boolean_value(v, begin, end)  unsigned_value(u, ...)
//     negative_value(i, ...)  floating_value(d, ...)  string_value(text, borrowed, begin, end)
//     begin_array(begin)  end_array(end)  begin_object(begin)  key(text, borrowed, key_end)
//     end_object(end)
// `borrowed` strings point into the input; others live only during the call. A handler that declares
// `static constexpr bool kKeepsEscapes = true` gets string values that hold escapes as they stand in
// the input (between the quotes, checked, not decoded; `borrowed` is false for them), and decodes
// them itself with decode_escaped when it needs the text. Keys always arrive decoded.
#pragma once
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelvor::base::json::detail {

struct SyntaxError {
    const char* message = nullptr;
    std::size_t offset = 0;  // bytes read when the parser stopped
};

inline constexpr unsigned kMaxNesting = 127;

// Long texts and arrays are read in parts on several threads: a part is worth a thread of its own from
// about this much text on (below it, starting the thread costs more than reading the part saves).
inline constexpr std::size_t kPartBytes = std::size_t{512} << 10;
inline constexpr std::size_t kMaxParts = 8;

// What a UTF-8 lead byte (>= 0x80) asks of the bytes after it: how many continuation bytes follow (0:
// it starts no valid sequence) and the range of the first one, narrower for some leads so that
// overlong forms, surrogates and code points above U+10FFFF are refused. Later ones are 0x80..0xBF.
struct Utf8Lead {
    std::size_t continuation = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
};

constexpr Utf8Lead utf8_lead(unsigned char b0) {
    Utf8Lead lead;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        lead.continuation = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        lead.continuation = 2;
        if (b0 == 0xE0) lead.lo = 0xA0;
        if (b0 == 0xED) lead.hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        lead.continuation = 3;
        if (b0 == 0xF0) lead.lo = 0x90;
        if (b0 == 0xF4) lead.hi = 0x8F;
    }
    return lead;
}

// The UTF-8 bytes of a code point; returns how many.
inline std::size_t encode_utf8(char (&out)[4], std::uint32_t cp) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes the escapes of a string's text as it stands between its quotes, already checked by the
// parser, into `out`, which has room for `raw.size()` bytes (the decoded text is never longer).
// Returns the decoded length.
inline std::size_t decode_escaped(std::string_view raw, char* out) {
    auto hex = [](const char* p) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p[i];
            v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return v;
    };
    const char* p = raw.data();
    const char* const end = p + raw.size();
    char* o = out;
    while (p != end) {
        const char* escape = nullptr;
#if defined(__SSE2__)
        // Plain bytes 16 at a time, stored before looking: the text written so far is never longer
        // than the text read, so 16 bytes at `o` stay within `out` while 16 are left to read.
        const __m128i backslash = _mm_set1_epi8('\\');
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
            if (mask != 0) {
                const int k = std::countr_zero(mask);
                o += k;
                escape = p + k;
                break;
            }
            p += 16;
            o += 16;
        }
#endif
        if (escape == nullptr) {
            escape = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
            if (escape == nullptr) escape = end;
            std::memcpy(o, p, static_cast<std::size_t>(escape - p));
            o += escape - p;
        }
        p = escape;
        if (p == end) break;
        const char kind = p[1];
        p += 2;
        switch (kind) {
            case 'b': *o++ = '\b'; break;
            case 'f': *o++ = '\f'; break;
            case 'n': *o++ = '\n'; break;
            case 'r': *o++ = '\r'; break;
            case 't': *o++ = '\t'; break;
            case 'u': {
                std::uint32_t cp = hex(p);
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {  // a checked pair: "\uD8xx\uDCxx"
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex(p + 2) - 0xDC00);
                    p += 6;
                }
                char utf8[4];
                const std::size_t n = encode_utf8(utf8, cp);
                std::memcpy(o, utf8, n);
                o += n;
                break;
            }
            default: *o++ = kind; break;  // '"', '\\', '/'
        }
    }
    return static_cast<std::size_t>(o - out);
}

template <class Handler>
class Parser {
public:
    Parser(std::string_view text, Handler& handler)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), h_(handler) {}

    // The whole text: one value with optional blanks around it.
    bool parse() {
        skip_blanks();
        if (p_ == end_) return fail_eof("EOF while parsing a value");
        if (!parse_value()) return false;
        skip_blanks();
        if (p_ != end_) return fail_here("trailing characters");
        return true;
    }

    const SyntaxError& error() const { return error_; }

    // Part of an array read apart from the rest (see Document::parse): from `from`, the first byte of
    // an element, the elements of the array open at nesting `depth`, up to `stop` (where the next part
    // begins: the first byte of an element, after a comma and blanks) or, with `stop` null, up to the
    // array's closing bracket, where it leaves `position()`. False when the text there is anything
    // else (a syntax error, or a part that does not end where the next begins).
    bool parse_elements(const char* from, const char* stop, unsigned depth) {
        p_ = from;
        depth_ = depth;
        for (;;) {
            if (!parse_value()) return false;
            skip_blanks();
            if (p_ == end_) return false;
            if (*p_ == ']') return stop == nullptr;
            if (*p_ != ',') return false;
            ++p_;
            skip_blanks();
            if (stop != nullptr && p_ >= stop) return p_ == stop;
        }
    }
    const char* position() const { return p_; }

private:
    std::size_t offset(const char* at) const { return static_cast<std::size_t>(at - begin_); }

    // The offending byte counts as read.
    bool fail_here(const char* message) {
        error_ = {message, offset(p_) + 1};
        return false;
    }
    bool fail_eof(const char* message) {
        error_ = {message, offset(end_)};
        return false;
    }
    bool fail_after(const char* message, const char* at) {
        error_ = {message, offset(at)};
        return false;
    }

    void skip_blanks() {
        while (p_ != end_) {
            if constexpr (std::endian::native == std::endian::little) {
                // Indentation: runs of spaces, 8 at a time.
                if (end_ - p_ >= 8) {
                    std::uint64_t v;
                    std::memcpy(&v, p_, 8);
                    const std::uint64_t other = v ^ 0x2020202020202020ULL;
                    if (other == 0) {
                        p_ += 8;
                        continue;
                    }
                    p_ += std::countr_zero(other) >> 3;
                }
            }
            const char c = *p_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++p_;
        }
    }

    // p_ is at the first byte of a value.
    bool parse_value() {
        switch (*p_) {
            case '{':
                return parse_object();
            case '[':
                return parse_array();
            case '"': {
                std::size_t b = offset(p_);
                std::string_view s;
                bool borrowed = false;
                if (!parse_string<!keeps_escapes()>(s, borrowed)) return false;
                h_.string_value(s, borrowed, b, offset(p_));
                return true;
            }
            case 't':
                return parse_literal("true", 4);
            case 'f':
                return parse_literal("false", 5);
            case 'n':
                return parse_literal("null", 4);
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return parse_number();
            default:
                return fail_here("expected value");
        }
    }

    bool parse_literal(const char* word, std::size_t n) {
        std::size_t b = offset(p_);
        for (std::size_t i = 0; i < n; ++i, ++p_) {
            if (p_ == end_) return fail_eof("EOF while parsing a value");
            if (*p_ != word[i]) return fail_here("expected ident");
        }
        if (word[0] == 'n') {
            h_.null_value(b, offset(p_));
        } else {
            h_.boolean_value(word[0] == 't', b, offset(p_));
        }
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool parse_number() {
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
            if (p_ == end_) return fail_eof("EOF while parsing a value");
        }
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (*p_ == '0') {
            ++p_;
            if (p_ != end_ && is_digit(*p_)) return fail_here("invalid number");
        } else if (is_digit(*p_)) {
            while (p_ != end_ && is_digit(*p_)) {
                auto d = static_cast<std::uint64_t>(*p_ - '0');
                if (__builtin_mul_overflow(magnitude, 10, &magnitude) || __builtin_add_overflow(magnitude, d, &magnitude)) {
                    overflow = true;
                }
                ++p_;
            }
        } else {
            return fail_here("invalid number");
        }
        bool fraction = false;
        if (p_ != end_ && *p_ == '.') {
            fraction = true;
            ++p_;
            if (p_ == end_) return fail_eof("EOF while parsing a value");
            if (!is_digit(*p_)) return fail_here("invalid number");
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            fraction = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_) return fail_eof("EOF while parsing a value");
            if (!is_digit(*p_)) return fail_here("invalid number");
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        std::size_t b = offset(start);
        std::size_t e = offset(p_);
        if (!fraction && !overflow) {
            if (!negative) {
                h_.unsigned_value(magnitude, b, e);
                return true;
            }
            if (magnitude == 0) {
                h_.unsigned_value(0, b, e);  // "-0" is the integer 0
                return true;
            }
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                h_.negative_value(static_cast<std::int64_t>(0 - magnitude), b, e);
                return true;
            }
        }
        // Fractions, exponents and integers beyond 64 bits become doubles.
        double value = 0;
        auto [ptr, ec] = std::from_chars(start, p_, value);
        if (ec == std::errc::result_out_of_range) {
            if (tiny(start, p_)) {
                value = negative ? -0.0 : 0.0;
            } else {
                return fail_after("number out of range", p_);
            }
        } else if (ec != std::errc() || ptr != p_) {
            return fail_after("invalid number", p_);
        }
        h_.floating_value(value, b, e);
        return true;
    }

    // Whether an out-of-range number is too small rather than too large.
    static bool tiny(const char* s, const char* e) {
        if (*s == '-') ++s;
        long long position = 0;  // decimal exponent of the first significant digit, roughly
        bool found = false;
        long long int_digits = 0;
        const char* p = s;
        for (; p != e && is_digit(*p); ++p) {
            if (found || *p != '0') {
                found = true;
                ++int_digits;
            }
        }
        position = int_digits;
        if (p != e && *p == '.') {
            ++p;
            for (; p != e && is_digit(*p); ++p) {
                if (!found) {
                    if (*p != '0') {
                        found = true;
                    } else {
                        --position;
                    }
                }
            }
        }
        long long exponent = 0;
        if (p != e && (*p == 'e' || *p == 'E')) {
            ++p;
            bool minus = false;
            if (p != e && (*p == '+' || *p == '-')) minus = *p++ == '-';
            for (; p != e && is_digit(*p); ++p) {
                if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
            }
            if (minus) exponent = -exponent;
        }
        return !found || position + exponent <= 0;
    }

    bool parse_array() {
        std::size_t b = offset(p_);
        if (++depth_ > kMaxNesting) return fail_here("recursion limit exceeded");
        ++p_;
        h_.begin_array(b);
        skip_blanks();
        if (p_ == end_) return fail_eof("EOF while parsing a list");
        if (*p_ != ']') {
            for (;;) {
                if constexpr (requires { h_.spliced(p_, depth_); }) {
                    // The rest of this array read apart: its elements join, reading goes on at its end.
                    if (p_ == h_.splice_point()) {
                        const char* at = h_.spliced(p_, depth_);
                        if (at == nullptr) return fail_here("array read apart does not fit");
                        p_ = at;
                        break;
                    }
                }
                if (!parse_value()) return false;
                skip_blanks();
                if (p_ == end_) return fail_eof("EOF while parsing a list");
                if (*p_ == ']') break;
                if (*p_ != ',') return fail_here("expected `,` or `]`");
                ++p_;
                skip_blanks();
                if (p_ == end_) return fail_eof("EOF while parsing a value");
                if (*p_ == ']') return fail_here("trailing comma");
            }
        }
        ++p_;
        --depth_;
        h_.end_array(offset(p_));
        return true;
    }

    bool parse_object() {
        std::size_t b = offset(p_);
        if (++depth_ > kMaxNesting) return fail_here("recursion limit exceeded");
        ++p_;
        h_.begin_object(b);
        skip_blanks();
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        if (*p_ != '}') {
            for (;;) {
                if (*p_ != '"') return fail_here("key must be a string");
                std::string_view key;
                bool borrowed = false;
                if (!parse_string<true>(key, borrowed)) return false;
                h_.key(key, borrowed, offset(p_));
                skip_blanks();
                if (p_ == end_) return fail_eof("EOF while parsing an object");
                if (*p_ != ':') return fail_here("expected `:`");
                ++p_;
                skip_blanks();
                if (p_ == end_) return fail_eof("EOF while parsing a value");
                if (!parse_value()) return false;
                skip_blanks();
                if (p_ == end_) return fail_eof("EOF while parsing an object");
                if (*p_ == '}') break;
                if (*p_ != ',') return fail_here("expected `,` or `}`");
                ++p_;
                skip_blanks();
                if (p_ == end_) return fail_eof("EOF while parsing an object");
                if (*p_ == '}') return fail_here("trailing comma");
            }
        }
        ++p_;
        --depth_;
        h_.end_object(offset(p_));
        return true;
    }

    // The bytes among the 8 at p that need attention inside a string (a quote, backslash, control
    // character or non-ASCII byte), as the high bit of each; the lowest one set marks the first such
    // byte exactly (higher ones may be false alarms).
    static std::uint64_t special8(const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        return (v & highs) | ((v - 0x20 * ones) & ~v & highs) | has_zero(v ^ (0x22 * ones)) | has_zero(v ^ (0x5C * ones));
    }

    // Moves p_ to the first byte at or after it that needs attention inside a string, or to where
    // fewer than 8 bytes are left (the caller looks at those one by one).
    void skip_plain() {
        const char* p = p_;
#if defined(__SSE2__)
        // 16 at a time: a quote, a backslash, or a byte below 0x20 taken as signed (a control
        // character, or any byte from 0x80 on).
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (end_ - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
            if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
                p_ = p + std::countr_zero(mask);
                return;
            }
            p += 16;
        }
#endif
        if constexpr (std::endian::native == std::endian::little) {
            while (end_ - p >= 8) {
                if (const std::uint64_t special = special8(p); special != 0) {
                    p_ = p + (std::countr_zero(special) >> 3);
                    return;
                }
                p += 8;
            }
        } else {
            while (end_ - p >= 8 && special8(p) == 0) p += 8;
        }
        p_ = p;
    }

    static constexpr bool keeps_escapes() {
        if constexpr (requires { Handler::kKeepsEscapes; }) {
            return Handler::kKeepsEscapes;
        } else {
            return false;
        }
    }

    // p_ is at the opening quote. Strings without escapes are borrowed from the input; with escapes
    // they are decoded when `Decode`, else checked and given as they stand between the quotes.
    template <bool Decode>
    bool parse_string(std::string_view& out, bool& borrowed) {
        ++p_;
        const char* start = p_;
        while (p_ != end_) {
            skip_plain();
            if (p_ == end_) break;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(p_ - start));
                borrowed = true;
                ++p_;
                return true;
            }
            if (c == '\\') break;
            if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c < 0x80) {
                ++p_;
            } else if (!skip_utf8()) {
                return false;
            }
        }
        if (p_ == end_) return fail_eof("EOF while parsing a string");
        // With escapes: checked to the closing quote, then decoded in one pass when asked to.
        for (;;) {
            if (p_ == end_) return fail_eof("EOF while parsing a string");
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                const std::string_view raw(start, static_cast<std::size_t>(p_ - start));
                if constexpr (Decode) {
                    if (scratch_.size() < raw.size()) scratch_.resize(std::max(scratch_.size() * 2, raw.size()));
                    out = std::string_view(scratch_.data(), decode_escaped(raw, scratch_.data()));
                } else {
                    out = raw;
                }
                ++p_;
                borrowed = false;
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (p_ == end_) return fail_eof("EOF while parsing a string");
                switch (*p_) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                        ++p_;
                        break;
                    case 'u':
                        ++p_;
                        if (!check_unicode_escape()) return false;
                        break;
                    default:
                        return fail_here("invalid escape");
                }
            } else if (c < 0x20) {
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            } else if (c < 0x80) {
                skip_plain();
                while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x80 &&
                       *p_ != '"' && *p_ != '\\') {
                    ++p_;
                }
            } else if (!skip_utf8()) {
                return false;
            }
        }
    }

    // One UTF-8 sequence at p_ (its first byte is >= 0x80); refuses overlong forms, surrogates and
    // code points above U+10FFFF.
    bool skip_utf8() {
        const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(*p_));
        if (lead.continuation == 0) return fail_here("invalid unicode code point");
        unsigned char lo = lead.lo, hi = lead.hi;
        ++p_;
        for (std::size_t i = 0; i < lead.continuation; ++i, ++p_) {
            if (p_ == end_) return fail_eof("EOF while parsing a string");
            auto b = static_cast<unsigned char>(*p_);
            if (b < lo || b > hi) return fail_here("invalid unicode code point");
            lo = 0x80;
            hi = 0xBF;
        }
        return true;
    }

    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return fail_eof("EOF while parsing a string");
            char c = *p_;
            std::uint32_t d;
            if (c >= '0' && c <= '9') {
                d = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                d = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return fail_here("invalid escape");
            }
            out = out * 16 + d;
        }
        return true;
    }

    // p_ is just past "\u": four hex digits, and a surrogate pair's second half where the first asks for it.
    bool check_unicode_escape() {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_after("invalid unicode code point", p_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_ == end_) return fail_eof("EOF while parsing a string");
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                return fail_after("lone leading surrogate in hex escape", p_);
            }
            p_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_after("lone leading surrogate in hex escape", p_);
        }
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    Handler& h_;
    unsigned depth_ = 0;
    std::string scratch_;
    SyntaxError error_;
};

}  // namespace zelvor::base::json::detail
