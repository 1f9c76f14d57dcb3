// acl — the recursive-descent parser and the public entry `parse_acl`. See ast.h.
#pragma once
#include <string_view>
#include <variant>
#include <vector>

#include "acl/ast.h"
#include "acl/lexer.h"

namespace zelvor::acl {

// A Document, or the first ParseError (no partial document).
using ParseResult = std::variant<Document, ParseError>;

// Tokenizes the whole text, then parses it.
ParseResult parse_acl(std::string_view text);

namespace parser {
ParseResult parse(std::string_view text);
}

class Parser {
public:
    explicit Parser(std::vector<TokenWithSpan> tokens);
    ParseResult parse();

    // Nesting of blocks, lists, objects and calls deeper than this is refused: the recursion
    // would otherwise exhaust the stack on hostile input.
    static constexpr int kMaxDepth = 256;

private:
    struct Failure {
        ParseError error;
    };

    const TokenWithSpan& current() const { return tokens_[cursor_]; }
    const TokenWithSpan& ahead(std::size_t n) const;
    TokenKind kind() const { return current().token.kind; }
    void advance();
    void skip_trivia();
    [[noreturn]] void fail(std::string message, const TokenWithSpan& at) const;
    void enter();
    void leave() { --depth_; }

    Block parse_block();
    Block parse_nested_block(std::string name);
    void parse_block_body(Block& block);
    Value parse_attribute();
    Value parse_value();
    std::vector<Value> parse_call_args();

    std::vector<TokenWithSpan> tokens_;
    std::size_t cursor_ = 0;
    int depth_ = 0;
};

}  // namespace zelvor::acl
