/*
 * Turns configuration text into tokens with source spans, and converts numbers between text and
 * double. The constructor decodes UTF-8 into code points once; tokenize then dispatches on the
 * current character, either emitting punctuation itself or handing over to a lex_ method that
 * consumes its token and appends it. All of them share the read index, the current position and
 * the output list, and move only through advance, which keeps index and position in step. No input
 * is rejected: malformed pieces become replacement characters, zero numbers or nothing at all.
 */
#include "acl/lexer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "acl/ast.h"
#include "base/util/debug_text.h"
#include "base/util/unicode.h"
#include "base/util/utf8.h"

namespace zelvor::acl {
namespace {

// Malformed bytes become the replacement character instead of stopping the decode. Since the lexer
// works on the result, its offsets and columns count code points, not bytes.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto unit = base::util::decode_utf8_unit(text, i);
        out.push_back(unit.valid ? unit.code_point : base::util::kReplacementCodePoint);
        i += unit.length;
    }
    return out;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Re-encodes one code point, picking the length by range: U+00E9 is below 0x800 and gives C3 A9,
// U+20AC gives E2 82 AC. There is no check for surrogates or values past U+10FFFF; callers pass
// characters that came out of decode.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

const char* kind_name(TokenKind kind) {
    switch (kind) {
        case TokenKind::LeftBrace: return "LeftBrace";
        case TokenKind::RightBrace: return "RightBrace";
        case TokenKind::LeftBracket: return "LeftBracket";
        case TokenKind::RightBracket: return "RightBracket";
        case TokenKind::LeftParen: return "LeftParen";
        case TokenKind::RightParen: return "RightParen";
        case TokenKind::Equal: return "Equal";
        case TokenKind::PlusEqual: return "PlusEqual";
        case TokenKind::Colon: return "Colon";
        case TokenKind::Comma: return "Comma";
        case TokenKind::Comment: return "Comment";
        case TokenKind::Newline: return "Newline";
        case TokenKind::Ident: return "Ident";
        case TokenKind::String: return "String";
        case TokenKind::Number: return "Number";
        case TokenKind::True: return "True";
        case TokenKind::False: return "False";
        case TokenKind::Null: return "Null";
        case TokenKind::Eof: return "Eof";
    }
    // Reached only by a value outside the enumeration; the switch has no default case, so
    // compilers can warn when a new kind is left out.
    return "Eof";
}

}  // namespace

// Writes the shortest digits that read back as the same double, always with a decimal point or an
// exponent, so 3 prints as 3.0.
std::string format_acl_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero is handled apart to keep its sign, since -0.0 compares equal to 0.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then laid out in plain or exponent form.
    char buf[64];
    // Scientific form gives digits and exponent separately: 1234.5 becomes 1.2345e+03, hence
    // digits 12345 and exponent 3. The shortest form of a double is far below 64 characters, so
    // the result code is not examined.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::atoi(sci.c_str() + e + 1);
    bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant) if (c != '.') digits.push_back(c);
    std::string out = neg ? "-" : "";
    // Exponents from -4 to 15 are laid out plainly, others keep the exponent without plus sign or
    // padding: 1e+16 prints as 1e16 and 1.5e-07 as 1.5e-7.
    if (exp < -4 || exp >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(exp);
        return out;
    }
    // For 0.00025 the digits are 25 and the exponent -4, so three zeros go between the point and
    // the digits.
    if (exp < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
        // All digits lie left of the point: 1200 has digits 12 and exponent 3, so two zeros are
        // appended, then .0.
        out += digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
    }
    return out;
}

std::string Token::describe() const {
    std::string name = kind_name(kind);
    switch (kind) {
        case TokenKind::Ident:
        case TokenKind::String: return name + "(" + base::util::debug_quoted(text) + ")";
        case TokenKind::Number: return name + "(" + format_acl_number(number) + ")";
        default: return name;
    }
}

Lexer::Lexer(std::string_view text) : chars_(decode(text)) {}

// Past the end this returns U+0000, which can also occur in the input, so loops test index_ for
// the end and not this result.
char32_t Lexer::peek(std::size_t ahead) const {
    return index_ + ahead < chars_.size() ? chars_[index_ + ahead] : U'\0';
}

// Only a line feed starts a new line; a carriage return counts as one more column. At the end of
// the input the call does nothing.
void Lexer::advance() {
    if (index_ >= chars_.size()) return;
    char32_t c = chars_[index_++];
    ++pos_.offset;
    if (c == U'\n') {
        ++pos_.line;
        pos_.column = 1;
    } else {
        ++pos_.column;
    }
}

std::vector<TokenWithSpan> Lexer::tokenize() {
    // The span's end is pos_ at the moment of the call, so the token's characters must be consumed
    // first; the end is then just past the last one.
    auto emit = [this](Position start, Token token) {
        out_.push_back(TokenWithSpan{std::move(token), start, pos_});
    };
    while (index_ < chars_.size()) {
        char32_t c = peek();
        Position start = pos_;
        switch (c) {
            case U' ':
            case U'\t': advance(); continue;
            case U'\n':
            // A CRLF pair yields two Newline tokens, one per character.
            case U'\r': advance(); emit(start, Token{TokenKind::Newline, {}, 0}); continue;
            case U'#':
            // A single slash is enough to start a comment.
            case U'/': lex_comment(); continue;
            case U'"':
            case U'\'': lex_string(c); continue;
            case U'{': advance(); emit(start, Token{TokenKind::LeftBrace, {}, 0}); continue;
            case U'}': advance(); emit(start, Token{TokenKind::RightBrace, {}, 0}); continue;
            case U'[': advance(); emit(start, Token{TokenKind::LeftBracket, {}, 0}); continue;
            case U']': advance(); emit(start, Token{TokenKind::RightBracket, {}, 0}); continue;
            case U'(': advance(); emit(start, Token{TokenKind::LeftParen, {}, 0}); continue;
            case U')': advance(); emit(start, Token{TokenKind::RightParen, {}, 0}); continue;
            case U'=': advance(); emit(start, Token{TokenKind::Equal, {}, 0}); continue;
            case U':': advance(); emit(start, Token{TokenKind::Colon, {}, 0}); continue;
            case U',': advance(); emit(start, Token{TokenKind::Comma, {}, 0}); continue;
            case U'+':
                advance();
                // A plus sign without a following equals sign is consumed and yields no token.
                if (peek() == U'=') {
                    advance();
                    emit(start, Token{TokenKind::PlusEqual, {}, 0});
                }
                continue;
            default: break;
        }
        // A minus or a dot goes to the number path whatever follows, so a.b lexes as Ident a,
        // Number 0, Ident b.
        if (is_ascii_digit(c) || c == U'-' || c == U'.') {
            lex_number();
        } else if (c == U'_' || base::util::is_alphabetic(c)) {
            lex_ident();
        } else {
            advance();  // unknown characters vanish
        }
    }
    // Eof has an empty span and closes every result, so the list is never empty.
    out_.push_back(TokenWithSpan{Token{TokenKind::Eof, {}, 0}, pos_, pos_});
    // The move empties the member, and the index stays at the end, so a second call would return
    // only Eof.
    return std::move(out_);
}

// Stops before the line feed, which tokenize then emits as a Newline. The comment's text is not
// kept, only its span.
void Lexer::lex_comment() {
    Position start = pos_;
    while (index_ < chars_.size() && peek() != U'\n') advance();
    out_.push_back(TokenWithSpan{Token{TokenKind::Comment, {}, 0}, start, pos_});
}

// The quote character selects the escape rules and the terminator, so the other kind of quote is
// ordinary text inside. The token holds the unescaped text, while its span covers the quotes as
// well.
void Lexer::lex_string(char32_t quote) {
    Position start = pos_;
    advance();  // opening quote
    std::string text;
    while (index_ < chars_.size()) {
        char32_t c = peek();
        if (c == quote) {
            advance();
            break;
        }
        if (c == U'\n') break;  // an open string ends at its line's end; the Newline follows
        if (c == U'\\') {
            advance();
            if (index_ >= chars_.size()) break;  // a trailing backslash is dropped
            char32_t e = peek();
            advance();
            if (quote == U'"') {
                switch (e) {
                    case U'"': text.push_back('"'); break;
                    case U'\\': text.push_back('\\'); break;
                    case U'n': text.push_back('\n'); break;
                    case U'r': text.push_back('\r'); break;
                    case U't': text.push_back('\t'); break;
                    // An unknown escape keeps its backslash, so \d stays \d.
                    default: text.push_back('\\'); append_utf8(text, e);
                }
            } else if (e == U'\'') {
                text.push_back('\'');
            } else {
                // Single quotes know only the escaped quote; \n stays two characters here, and a
                // doubled backslash stays doubled.
                text.push_back('\\');
                append_utf8(text, e);
            }
            continue;
        }
        append_utf8(text, c);
        advance();
    }
    out_.push_back(TokenWithSpan{Token{TokenKind::String, std::move(text), 0}, start, pos_});
}

// Gathers the longest run shaped like a number and leaves the judging to parse_decimal. A second
// dot, or a dot after the exponent, ends the run: 1.2.3 gives 1.2 and then .3.
void Lexer::lex_number() {
    Position start = pos_;
    std::string text;
    if (peek() == U'-') {
        text.push_back('-');
        advance();
    }
    bool seen_dot = false;
    bool seen_exp = false;
    while (index_ < chars_.size()) {
        char32_t c = peek();
        if (is_ascii_digit(c)) {
            text.push_back(static_cast<char>(c));
            advance();
        } else if (c == U'.' && !seen_dot && !seen_exp) {
            seen_dot = true;
            text.push_back('.');
            advance();
        } else if ((c == U'e' || c == U'E') && !seen_exp) {
            // The letter is taken without checking that digits follow, so 12em becomes the number
            // text 12e, worth 0, followed by Ident m.
            seen_exp = true;
            text.push_back(static_cast<char>(c));
            advance();
            if (peek() == U'+' || peek() == U'-') {
                text.push_back(static_cast<char>(peek()));
                advance();
            }
        } else {
            break;
        }
    }
    out_.push_back(TokenWithSpan{Token{TokenKind::Number, text, parse_decimal(text)}, start, pos_});
}

// Relies on is_alphanumeric accepting whatever is_alphabetic does; otherwise nothing would be
// consumed and tokenize would loop forever on that character.
void Lexer::lex_ident() {
    Position start = pos_;
    std::string text;
    while (index_ < chars_.size()) {
        char32_t c = peek();
        if (c == U'_' || base::util::is_alphanumeric(c)) {
            append_utf8(text, c);
            advance();
        } else {
            break;
        }
    }
    TokenKind kind = TokenKind::Ident;
    // Compared only once the whole word is read, and with exact case: trueish and True remain
    // identifiers.
    if (text == "true") kind = TokenKind::True;
    else if (text == "false") kind = TokenKind::False;
    else if (text == "null") kind = TokenKind::Null;
    out_.push_back(TokenWithSpan{Token{kind, std::move(text), 0}, start, pos_});
}

// The grammar is checked by hand before the conversion because from_chars alone would accept inf
// and nan, and would read 1e as 1 by stopping early.
double parse_decimal(std::string_view text) {
    // Strict decimal grammar: optional '-', digits with at most one '.', at least one digit, an
    // optional exponent with digits. Anything else ("-", ".", "1e", "-e") is 0.
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    std::size_t mantissa_digits = 0;
    while (i < text.size() && is_ascii_digit(static_cast<unsigned char>(text[i]))) ++i, ++mantissa_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_ascii_digit(static_cast<unsigned char>(text[i]))) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < text.size() && is_ascii_digit(static_cast<unsigned char>(text[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return 0;
    }
    if (i != text.size()) return 0;
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);  // locale-independent
    // On a range error from_chars leaves value untouched, so the result has to be chosen here:
    // 1e400 becomes infinity and -1e-400 becomes -0.0.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range: overflow is infinity, underflow zero, each with its sign.
        bool negative = text[0] == '-';
        auto e = text.find_first_of("eE");
        bool underflow = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        // Without an exponent the integer part decides: if it is empty or all zeros, the number
        // was too small, otherwise too large.
        if (e == std::string_view::npos) {
            auto int_part = text.substr(negative ? 1 : 0, text.find('.') == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : text.find('.') - (negative ? 1 : 0));
            underflow = int_part.find_first_not_of('0') == std::string_view::npos;
        }
        value = underflow ? 0.0 : HUGE_VAL;
        if (negative) value = -value;
    }
    return value;
}

}  // namespace zelvor::acl
