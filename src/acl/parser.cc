/*
 * Turns the lexer's token list into a Document by recursive descent, or into the first error met.
 * One forward-moving cursor is shared by the parse methods. Blocks and values recurse into each
 * other: a body reads attributes and nested blocks, an attribute reads a value, and a brace in
 * value position reads a body again. Errors travel as a thrown Failure that Parser::parse()
 * catches, so the methods in between need no error returns. A Parser reads its tokens once, as
 * nothing moves the cursor back.
 */
#include "acl/parser.h"

#include <utility>

namespace zelvor::acl {
namespace {

bool is_trivia(TokenKind k) { return k == TokenKind::Newline || k == TokenKind::Comment; }
bool is_operator(TokenKind k) { return k == TokenKind::Equal || k == TokenKind::Colon; }

// std::map iterates in key order, so an object's entries come out sorted by key, not as written:
// `{b = 1, a = 2}` gives a, then b.
std::vector<std::pair<std::string, Value>> to_entries(const std::map<std::string, Value>& attributes) {
    std::vector<std::pair<std::string, Value>> entries;
    entries.reserve(attributes.size());
    for (const auto& [k, v] : attributes) entries.emplace_back(k, v);
    return entries;
}

}  // namespace

ParseResult parse_acl(std::string_view text) { return parser::parse(text); }

ParseResult parser::parse(std::string_view text) {
    Lexer lexer(text);
    Parser p(lexer.tokenize());
    return p.parse();
}

Parser::Parser(std::vector<TokenWithSpan> tokens) : tokens_(std::move(tokens)) {
    if (tokens_.empty() || tokens_.back().token.kind != TokenKind::Eof) {
        Position end = tokens_.empty() ? Position{} : tokens_.back().end;
        tokens_.push_back(TokenWithSpan{Token{TokenKind::Eof, {}, 0}, end, end});
    }
}

// Looking past the end gives the final Eof, so callers need no length check. Newlines and comments
// count as tokens here.
const TokenWithSpan& Parser::ahead(std::size_t n) const {
    std::size_t i = cursor_ + n;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
}

// The cursor stops on the last token, which keeps current() in range. A loop that advances until a
// closing token must therefore handle Eof itself.
void Parser::advance() {
    if (cursor_ + 1 < tokens_.size()) ++cursor_;
}

void Parser::skip_trivia() {
    while (is_trivia(kind())) advance();
}

void Parser::fail(std::string message, const TokenWithSpan& at) const {
    throw Failure{ParseError{std::move(message), at.start.line, at.start.column}};
}

// The depth is raised before the test, so 256 levels pass and the 257th fails. Every recursive
// path goes through a body, a list or a call's arguments, and each of these pairs enter() with
// leave(); a new recursive construct must do the same. A failure skips leave(), which does not
// matter because it ends the whole parse.
void Parser::enter() {
    if (++depth_ > kMaxDepth) {
        fail("Nesting deeper than " + std::to_string(kMaxDepth) + " levels", current());
    }
}

ParseResult Parser::parse() {
    try {
        Document doc;
        skip_trivia();
        while (kind() != TokenKind::Eof) {
            if (kind() != TokenKind::Ident) fail("Unexpected token: " + current().token.describe(), current());
            // A top-level attribute is wrapped in a block that bears its key: `port = 8080` gives
            // a block named port with the one attribute port. Repeating the key adds another block
            // instead of replacing the first.
            if (is_operator(ahead(1).token.kind)) {
                std::string key = current().token.text;
                advance();
                Value value = parse_attribute();
                Block block;
                block.name = key;
                block.attributes.emplace(key, std::move(value));
                doc.blocks.push_back(std::move(block));
            } else {
                doc.blocks.push_back(parse_block());
            }
            skip_trivia();
        }
        return doc;
    } catch (Failure& f) {
        return std::move(f.error);
    }
}

Block Parser::parse_block() {
    if (kind() != TokenKind::Ident) fail("Expected block name, found " + current().token.describe(), current());
    Block block;
    block.name = current().token.text;
    advance();
    // Labels must directly follow the name and each other, as trivia is skipped only after the
    // loop. The opening brace may stand on a later line.
    while (kind() == TokenKind::String) {
        block.labels.push_back(current().token.text);
        advance();
    }
    skip_trivia();
    parse_block_body(block);
    return block;
}

// For callers that have already consumed the name; parse_block() starts on it instead.
Block Parser::parse_nested_block(std::string name) {
    Block block;
    block.name = std::move(name);
    while (kind() == TokenKind::String) {
        block.labels.push_back(current().token.text);
        advance();
    }
    skip_trivia();
    parse_block_body(block);
    return block;
}

// Reads through the closing brace and fills the block in place. The comma in `{a = 1, b = 2}` is
// dropped as a stray token, whereas parse() refuses one between top-level items.
void Parser::parse_block_body(Block& block) {
    enter();
    // The body begins at its `{` in well-formed text; that token is skipped like any stray one.
    skip_trivia();
    for (;;) {
        TokenKind k = kind();
        if (k == TokenKind::RightBrace) {
            advance();
            break;
        }
        // The end of the text closes a body still open, so `a { b = 1` gives the same block as `a
        // { b = 1 }`. Without this test the loop would spin on Eof.
        if (k == TokenKind::Eof) break;
        if (k == TokenKind::Ident) {
            TokenKind next = ahead(1).token.kind;
            if (is_operator(next)) {
                std::string key = current().token.text;
                advance();
                Value value = parse_attribute();
                // A repeated key keeps its last value: `a = 1` and then `a = 2` leaves 2.
                block.attributes.insert_or_assign(std::move(key), std::move(value));
            } else if (next == TokenKind::LeftBrace) {
                std::string name = current().token.text;
                advance();
                block.blocks.push_back(parse_nested_block(std::move(name)));
            } else if (next == TokenKind::String) {
                block.blocks.push_back(parse_block());
            } else if (next == TokenKind::Ident) {
                if (is_operator(ahead(2).token.kind)) {
                    advance();  // the attribute is parsed at the second identifier, and fails there
                    (void)parse_attribute();
                } else {
                    // A block named by the first identifier whose body starts at the second.
                    block.blocks.push_back(parse_block());
                }
            } else {
                advance();  // a lone identifier is skipped
            }
        } else {
            advance();  // stray tokens are skipped
        }
        skip_trivia();
    }
    leave();
}

Value Parser::parse_attribute() {
    if (!is_operator(kind())) fail("Expected '=' or ':', found " + current().token.describe(), current());
    advance();
    skip_trivia();
    return parse_value();
}

// Expects the cursor on the value's first token; callers skip trivia beforehand, since a newline
// here is an error. The tok reference stays valid while the cursor moves because tokens_ does not
// change after construction.
Value Parser::parse_value() {
    const TokenWithSpan& tok = current();
    switch (tok.token.kind) {
        case TokenKind::String: {
            Value v = Value::make_string(tok.token.text);
            advance();
            return v;
        }
        case TokenKind::Number: {
            Value v = Value::make_number(tok.token.number);
            advance();
            return v;
        }
        case TokenKind::True: advance(); return Value::make_bool(true);
        case TokenKind::False: advance(); return Value::make_bool(false);
        case TokenKind::Null: advance(); return Value::make_null();
        case TokenKind::LeftBracket: {
            enter();
            advance();
            skip_trivia();
            std::vector<Value> items;
            // Commas are optional and may repeat: `[1 2,, 3]` gives three items. An unclosed list
            // hands Eof to parse_value(), whose failure ends the loop.
            for (;;) {
                TokenKind k = kind();
                if (k == TokenKind::RightBracket) {
                    advance();
                    break;
                }
                if (k == TokenKind::Comma) {
                    advance();
                    skip_trivia();
                    continue;
                }
                if (is_trivia(k)) {
                    advance();
                    continue;
                }
                items.push_back(parse_value());
                skip_trivia();
                if (kind() == TokenKind::Comma) {
                    advance();
                    skip_trivia();
                }
            }
            leave();
            return Value::make_list(std::move(items));
        }
        case TokenKind::LeftBrace: {
            advance();
            Block body;
            parse_block_body(body);
            return Value::make_object(to_entries(body.attributes));
        }
        case TokenKind::Ident: {
            std::string name = tok.token.text;
            advance();
            // The next token decides what the word is: `{` makes it a block, `(` a call, and
            // otherwise it is a plain string, so `mode = fast` gives "fast". Skipping trivia first
            // lets the brace or parenthesis stand on a later line.
            skip_trivia();
            if (kind() == TokenKind::LeftBrace) {
                Block nested = parse_nested_block(name);
                std::vector<std::pair<std::string, Value>> inner;
                inner.emplace_back("name", Value::make_string(nested.name));
                std::vector<Value> labels;
                for (auto& l : nested.labels) labels.push_back(Value::make_string(l));
                inner.emplace_back("labels", Value::make_list(std::move(labels)));
                inner.emplace_back("attributes", Value::make_object(to_entries(nested.attributes)));
                std::vector<std::pair<std::string, Value>> outer;
                // A block used as a value becomes an object whose single key _block holds its
                // name, labels and attributes.
                outer.emplace_back("_block", Value::make_object(std::move(inner)));
                return Value::make_object(std::move(outer));
            }
            if (kind() == TokenKind::LeftParen) {
                advance();
                return Value::make_call(std::move(name), parse_call_args());
            }
            return Value::make_string(std::move(name));
        }
        default: fail("Unexpected token in value position: " + tok.token.describe(), tok);
    }
}

// Starts just after the `(`. Stricter than a list: `f(1 2)` fails for want of a comma, and `f(1,)`
// fails because a value must follow each comma.
std::vector<Value> Parser::parse_call_args() {
    enter();
    std::vector<Value> args;
    skip_trivia();
    if (kind() == TokenKind::RightParen) {
        advance();
        leave();
        return args;
    }
    for (;;) {
        args.push_back(parse_value());
        skip_trivia();
        if (kind() == TokenKind::Comma) {
            advance();
            skip_trivia();
            continue;
        }
        if (kind() == TokenKind::RightParen) {
            advance();
            break;
        }
        fail("Expected ',' or ')', found " + current().token.describe(), current());
    }
    leave();
    return args;
}

}  // namespace zelvor::acl
