// acl — tokens and the lexer. See ast.h for what the room owns.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::acl {

enum class TokenKind {
    LeftBrace,
    RightBrace,
    LeftBracket,
    RightBracket,
    LeftParen,
    RightParen,
    Equal,
    PlusEqual,
    Colon,
    Comma,
    Comment,
    Newline,
    Ident,
    String,
    Number,
    True,
    False,
    Null,
    Eof,
};

struct Token {
    TokenKind kind = TokenKind::Eof;
    std::string text;   // Ident: the word; String: the decoded text
    double number = 0;  // Number

    // How the token is written in error messages: `RightBrace`, `Ident("x")`, `Number(1.0)`.
    std::string describe() const;
};

// Lines and columns from 1, offsets from 0; all count characters, not bytes.
struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    std::uint64_t offset = 0;
};

struct TokenWithSpan {
    Token token;
    Position start;
    Position end;  // just after the last character
};

class Lexer {
public:
    // `text` is UTF-8; bytes that are not valid UTF-8 read as U+FFFD.
    explicit Lexer(std::string_view text);
    // Every token of the text, `Eof` last. Never fails: unknown characters are dropped.
    std::vector<TokenWithSpan> tokenize();

private:
    char32_t peek(std::size_t ahead = 0) const;
    void advance();
    void lex_comment();
    void lex_string(char32_t quote);
    void lex_number();
    void lex_ident();

    std::u32string chars_;
    std::size_t index_ = 0;
    Position pos_;
    std::vector<TokenWithSpan> out_;
};

// The shortest decimal text that reads back as `value`, always with a fraction or an exponent
// ("1.0", "0.3", "1e300").
std::string format_acl_number(double value);

// The decimal number a scanned text denotes; text that is not a valid number gives 0.
double parse_decimal(std::string_view text);

}  // namespace zelvor::acl
