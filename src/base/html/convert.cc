/*
 * Turns a parsed HTML tree into Markdown or plain text in one recursive walk. The entry points
 * that take HTML parse it and pass the html element on; those that take a Node make a fresh
 * Renderer for it. Block elements come back as strings that are joined with separators, while
 * inline content gathers in an InlineText, which folds white space and becomes a paragraph when a
 * block or the end of the parent is reached. Quotes and lists pass a smaller width down and indent
 * the finished lines afterwards. Depth is counted on the way, and going past the limit fails the
 * whole result.
 */
#include "base/html/convert.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace zelvor::base::html {
namespace {

enum class Style { markdown, text };

// Compares single bytes, so a non-breaking space, two bytes in UTF-8, counts as content and is
// neither folded nor trimmed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

template <std::size_t N>
bool one_of(std::string_view tag, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), tag) != set.end();
}

// hidden() drops these with everything below them. The size is part of the type, so a new name
// needs a new count: too small does not compile, too large leaves empty names at the end.
constexpr std::array<std::string_view, 27> kSkipped = {
    "head",   "script", "style",  "noscript", "template", "title",    "meta",   "link",  "base",
    "iframe", "object", "embed",  "svg",      "math",     "canvas",   "audio",  "video", "source",
    "track",  "select", "option", "datalist", "textarea", "input",    "map",    "area",  "param"};

// Elements that end the running paragraph in blocks(). td and th are absent, so a cell met outside
// table() is treated as inline content. Names that block() does not single out are plain
// containers.
constexpr std::array<std::string_view, 45> kBlocks = {
    "address", "article", "aside",  "blockquote", "body",     "center",  "dd",     "details", "dialog",
    "dir",     "div",     "dl",     "dt",         "fieldset", "figcaption", "figure", "footer", "form",
    "h1",      "h2",      "h3",     "h4",         "h5",       "h6",      "header", "hgroup",  "hr",
    "html",    "legend",  "li",     "main",       "menu",     "nav",     "ol",     "p",       "pre",
    "section", "summary", "table",  "caption",    "tbody",    "thead",   "tfoot",  "tr",      "ul"};

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx: "é" is two
// bytes and one column.
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The result views the same memory as `text` and must not outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Prefixes the first line with `first` and every later non-empty line with `rest`.
std::string indent_lines(std::string_view text, std::string_view first, std::string_view rest, bool prefix_empty) {
    std::string out;
    bool at_first = true;
    while (true) {
        const std::size_t nl = text.find('\n');
        // On the last line nl is npos and substr takes all that remains, so even an empty text
        // gives one line, carrying `first`.
        const std::string_view line = text.substr(0, nl);
        if (at_first) {
            out += first;
        } else if (!line.empty() || prefix_empty) {
            // An empty line gets the prefix without its outer spaces: with "> " the text "a\n\nb"
            // becomes "> a", ">", "> b".
            out += line.empty() ? trim(rest) : rest;
        }
        out += line;
        at_first = false;
        if (nl == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Inline text with white space folded as it is appended.
class InlineText {
public:
    // Folds across calls: white space only sets a flag, and the next visible character writes the
    // space. "a " followed by " b" from another node gives "a b".
    void text(std::string_view t) {
        for (char c : t) {
            if (is_space(c)) {
                pending_space_ = true;
            } else {
                flush_space();
                out_ += c;
            }
        }
    }
    // Markup that must not be folded (markers, a link's address).
    void raw(std::string_view t) {
        // Space owed from before must be written first, or a word and the link after it would run
        // together.
        flush_space();
        out_ += t;
    }
    void space() { pending_space_ = true; }
    void line_break() {
        // Space owed before the break is dropped, as it would only trail at the end of the line.
        pending_space_ = false;
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
        out_ += '\n';
    }
    // Line breaks alone count as empty, and so does owed space, which is not in out_ yet.
    bool empty() const { return trim(out_).empty(); }
    // The folded text without white space at either end or around line breaks; resets.
    std::string take() {
        std::string result;
        std::string_view rest = out_;
        while (true) {
            const std::size_t nl = rest.find('\n');
            // No break is written until there is content, so leading breaks vanish; those in the
            // middle stay, and "a\n\nb" keeps its blank line.
            if (!result.empty()) result += '\n';
            result += trim(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        out_.clear();
        pending_space_ = false;
        return std::string(trim(result));
    }

private:
    // Space is written only between two visible pieces: at the start, after a break or after
    // another space the flag is just cleared.
    void flush_space() {
        if (pending_space_ && !out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_ += ' ';
        pending_space_ = false;
    }
    std::string out_;
    bool pending_space_ = false;
};

// State of one rendering. blocks() sorts children into block and inline ones, block() picks the
// form of a block element, and inline_node() appends to an InlineText. The width travels as an
// argument because it shrinks with the indent; 0 means no wrapping.
class Renderer {
public:
    Renderer(Style style, std::size_t width) : style_(style), width_(width) {}

    // `node` itself is not tested with hidden(), only what lies below it. An inline element given
    // here is rendered by its children, without its own marker.
    Result<std::string> render(Node node) {
        std::string out;
        if (node.is_text()) {
            InlineText line;
            line.text(node.text());
            out = finish_paragraph(line, width_);
        } else if (node.is_element() && is_block(node.tag())) {
            out = block(node, node.tag(), width_);
        } else {
            out = blocks(node, "\n\n", width_);
        }
        // Tested before the text is used: past the limit block() and inline_node() return early,
        // so `out` may have gaps.
        if (too_deep_) return Error("HTML is nested too deeply to render", ErrorKind::invalid_input);
        // Blank lines and trailing white space go; the first line keeps its indentation.
        while (!out.empty() && is_space(out.back())) out.pop_back();
        std::size_t start = 0;
        // Skips whole blank lines only: for "\n  x" the start moves to 1 and the two spaces stay.
        for (std::size_t nl = out.find('\n'); nl != std::string::npos && trim(std::string_view(out).substr(start, nl - start)).empty();
             nl = out.find('\n', start)) {
            start = nl + 1;
        }
        return out.substr(start);
    }

private:
    bool markdown() const { return style_ == Style::markdown; }
    static bool is_block(std::string_view tag) { return one_of(tag, kBlocks); }

    // The hidden attribute counts by its presence, since attr() gives an empty view, not nullopt,
    // for one without a value.
    static bool hidden(Node node, std::string_view tag) {
        if (one_of(tag, kSkipped)) return true;
        if (node.attr("hidden")) return true;
        if (tag == "input" && node.attr("type") == std::optional<std::string_view>("hidden")) return true;
        const std::string_view style = node.attr("style").value_or("");
        return style.find("display:none") != std::string_view::npos ||
               style.find("display: none") != std::string_view::npos;
    }

    // Guards every element of the walk (block and inline_node take one each, blocks none, so the count is
    // the element depth); past the limit the whole rendering fails.
    class Level {
    public:
        explicit Level(Renderer& r) : r_(r) {
            // The flag stays set when the depth falls again, so later calls of block() and
            // inline_node() return at once and the walk unwinds without further work.
            if (++r_.depth_ > kMaxRenderDepth) r_.too_deep_ = true;
        }
        ~Level() { --r_.depth_; }
        // A copy would lower depth_ a second time when destroyed.
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
        bool ok() const { return !r_.too_deep_; }

    private:
        Renderer& r_;
    };

    // Empties `line`, so the caller can go on filling it for the next paragraph.
    std::string finish_paragraph(InlineText& line, std::size_t width) const {
        std::string text = line.take();
        if (!markdown() && width > 0) return wrap_text(text, width);
        return text;
    }

    // The children of `parent` as blocks joined by `sep`; runs of inline content form paragraphs.
    std::string blocks(Node parent, std::string_view sep, std::size_t width) {
        // Takes no Level of its own, so it has to test the flag itself.
        if (too_deep_) return {};
        std::vector<std::string> parts;
        InlineText line;
        auto flush = [&] {
            // Breaks or owed space without visible text give no paragraph, but must still be
            // cleared, or they would carry over into the next one.
            if (line.empty()) {
                line.take();
                return;
            }
            parts.push_back(finish_paragraph(line, width));
        };
        const std::size_t n = parent.child_count();
        for (std::size_t i = 0; i < n; ++i) {
            Node child = parent.child(i);
            if (child.is_element()) {
                const std::string tag = child.tag();
                // Tested before flush(), so a hidden block between two words does not split their
                // paragraph.
                if (hidden(child, tag)) continue;
                if (is_block(tag)) {
                    // The inline text before the block must become a part first, or the order of
                    // the document would be lost.
                    flush();
                    std::string rendered = block(child, tag, width);
                    if (!trim(rendered).empty()) parts.push_back(std::move(rendered));
                    continue;
                }
            }
            // Text and inline elements collect in `line`; nodes that are neither text nor
            // elements, such as comments, add nothing.
            inline_node(child, line);
        }
        flush();
        std::string out;
        for (const std::string& part : parts) {
            if (!out.empty()) out += sep;
            out += part;
        }
        return out;
    }

    // `width` is the room left inside the indents of the parents. An empty or blank result means
    // there is nothing to show, and the callers drop it.
    std::string block(Node node, const std::string& tag, std::size_t width) {
        Level level(*this);
        if (!level.ok()) return {};
        if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
            std::string text = flat(node);
            if (text.empty()) return {};
            if (!markdown()) return wrap_text(text, width);
            // The digit gives the number of marks: h3 yields "### ".
            return std::string(static_cast<std::size_t>(tag[1] - '0'), '#') + " " + text;
        }
        if (tag == "pre") return preformatted(node);
        if (tag == "hr") return "---";
        if (tag == "blockquote") {
            // The prefix takes two columns, so 80 leaves 78. A width of 2 or less is kept: 2 - 2
            // would be 0, which means no wrapping, and smaller values would wrap around below
            // zero.
            const std::size_t inner_width = width > 2 ? width - 2 : width;
            std::string inner = blocks(node, "\n\n", inner_width);
            if (trim(inner).empty()) return {};
            // Markdown marks the blank lines too, so that several paragraphs stay one quote; plain
            // text leaves them empty.
            return markdown() ? indent_lines(inner, "> ", "> ", true) : indent_lines(inner, "  ", "  ", false);
        }
        if (tag == "ul" || tag == "ol" || tag == "menu" || tag == "dir") return list(node, tag == "ol", width);
        if (tag == "dt") {
            std::string text = flat(node);
            if (text.empty() || !markdown()) return text;
            return "**" + text + "**";
        }
        if (tag == "dd") {
            const std::size_t inner_width = width > 2 ? width - 2 : width;
            // With no content this is just the two-space indent, which counts as blank for the
            // callers.
            return indent_lines(blocks(node, "\n", inner_width), "  ", "  ", false);
        }
        if (tag == "table") return table(node, width);
        // Table parts reached on their own, such as a row given to node_to_text, still come out as
        // a table.
        if (tag == "tr" || tag == "tbody" || tag == "thead" || tag == "tfoot") return table(node, width);
        return blocks(node, "\n\n", width);
    }

    std::string preformatted(Node node) {
        // text_content() does not fold, so line breaks and indentation survive.
        std::string raw = node.text_content();
        if (raw.starts_with('\n')) raw.erase(0, 1);
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r' || raw.back() == ' ')) raw.pop_back();
        if (raw.empty()) return {};
        if (!markdown()) return raw;
        std::string lang;
        // The language comes from the class of a direct code child: "language-cpp wide" gives
        // "cpp". Without one `lang` stays empty and the fence is bare.
        for (Node c : node.element_children()) {
            if (c.tag() != "code") continue;
            const std::string_view cls = c.attr("class").value_or("");
            for (std::string_view prefix : {"language-", "lang-"}) {
                const std::size_t at = cls.find(prefix);
                if (at == std::string_view::npos) continue;
                std::string_view rest = cls.substr(at + prefix.size());
                lang = std::string(rest.substr(0, rest.find(' ')));
                break;
            }
        }
        // A fence longer than any run of backticks inside.
        std::size_t longest = 0;
        std::size_t run = 0;
        for (char c : raw) {
            run = c == '`' ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        // A run of 3 inside gives a fence of 4; without backticks it is 3, the shortest that
        // Markdown accepts.
        const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
        return fence + lang + "\n" + raw + "\n" + fence;
    }

    // Renders each item by itself, then hangs it behind its marker. A nested list is part of its
    // item's lines, so "a" followed by "- b" becomes "- a" and, indented by two, "  - b".
    std::string list(Node node, bool ordered, std::size_t width) {
        std::string out;
        long number = 1;
        if (ordered) {
            if (std::optional<std::string_view> start = node.attr("start")) {
                try {
                    // stol throws on text that does not start with a number and on a number too
                    // large for long; the list then counts from 1.
                    number = std::stol(std::string(*start));
                } catch (...) {
                    number = 1;
                }
            }
        }
        InlineText stray;  // text directly inside the list, outside any item
        auto add_item = [&](std::string content) {
            // Blank items return before number++ and use up no number: starting at 3, an empty
            // item between two others leaves 3 and 4.
            if (trim(content).empty()) return;
            const std::string marker = ordered ? fmt::format("{}. ", number++) : (markdown() ? "- " : "* ");
            if (!out.empty()) out += '\n';
            // Later lines are indented by the marker's own width, four spaces for "10. ", so
            // nested blocks stay part of the item.
            out += indent_lines(content, marker, std::string(marker.size(), ' '), false);
        };
        for (Node child : node.children()) {
            if (child.is_element()) {
                const std::string tag = child.tag();
                if (hidden(child, tag)) continue;
                // Holds back four columns for marker and indent; a width of 4 or less stays as it
                // is, for the same reason as in block().
                const std::size_t inner = width > 4 ? width - 4 : width;
                if (tag == "li") {
                    add_item(blocks(child, "\n", inner));
                } else if (is_block(tag)) {
                    add_item(block(child, tag, inner));
                } else {
                    inline_node(child, stray);
                    // finish_paragraph() empties `stray`, so each inline element here makes an
                    // item of its own.
                    add_item(finish_paragraph(stray, inner));
                }
            } else if (child.is_text()) {
                stray.text(child.text());
                add_item(finish_paragraph(stray, width));
            }
        }
        return out;
    }

    // Rows of the table itself (not of tables nested in its cells).
    static void collect_rows(Node node, std::vector<Node>& rows) {
        for (Node child : node.element_children()) {
            const std::string tag = child.tag();
            if (tag == "tr") {
                rows.push_back(child);
            } else if (tag == "thead" || tag == "tbody" || tag == "tfoot") {
                // Only table sections are entered, never a cell; flat() later folds a nested table
                // into the text of its cell.
                collect_rows(child, rows);
            }
        }
    }

    std::string table(Node node, std::size_t width) {
        std::vector<Node> rows;
        if (node.tag() == "tr") {
            rows.push_back(node);
        } else {
            collect_rows(node, rows);
        }
        std::string caption;
        for (Node child : node.element_children()) {
            if (child.tag() == "caption") caption = flat(child);
        }
        std::vector<std::vector<std::string>> cells;
        std::size_t cols = 0;
        for (Node row : rows) {
            std::vector<std::string> line;
            for (Node cell : row.element_children()) {
                const std::string tag = cell.tag();
                if (tag != "td" && tag != "th") continue;
                std::string text = flat(cell);
                // A row must stay on one line, so breaks inside a cell become spaces in both
                // styles.
                if (markdown()) {
                    std::string escaped;
                    for (char c : text) {
                        // A bare | would end the cell. Escaping comes before the widths are
                        // measured, so "a|b" counts as 4 columns.
                        if (c == '|') escaped += '\\';
                        escaped += c == '\n' ? ' ' : c;
                    }
                    text = std::move(escaped);
                } else {
                    std::replace(text.begin(), text.end(), '\n', ' ');
                }
                line.push_back(std::move(text));
            }
            if (line.empty()) continue;
            cols = std::max(cols, line.size());
            cells.push_back(std::move(line));
        }
        if (cells.empty()) return caption;
        // Short rows are filled with empty cells, so the loops below can index every row up to
        // `cols`.
        for (auto& line : cells) line.resize(cols);

        // At least 3, so that the rule under the Markdown header gets three dashes.
        std::vector<std::size_t> widths(cols, 3);
        for (const auto& line : cells) {
            for (std::size_t c = 0; c < cols; ++c) widths[c] = std::max(widths[c], columns(line[c]));
        }
        std::size_t total = 0;
        // Adds 3 per column for the " | " separator. Widths 5 and 10 give 21, so at a width of 20
        // plain text drops the padding and its columns no longer line up. Cells are not wrapped.
        for (std::size_t w : widths) total += w + 3;
        const bool pad = markdown() || width == 0 || total <= width;

        auto render_row = [&](const std::vector<std::string>& line) {
            std::string out = markdown() ? "| " : "";
            for (std::size_t c = 0; c < cols; ++c) {
                if (c > 0) out += " | ";
                out += line[c];
                // Cannot go below zero, as widths[c] is at least the largest count in its column.
                // The last column of plain text needs no padding.
                if (pad && (markdown() || c + 1 < cols)) out += std::string(widths[c] - columns(line[c]), ' ');
            }
            if (markdown()) out += " |";
            while (!out.empty() && out.back() == ' ') out.pop_back();
            return out;
        };
        std::string out = caption.empty() ? "" : caption + "\n";
        for (std::size_t r = 0; r < cells.size(); ++r) {
            if (r > 0) out += '\n';
            out += render_row(cells[r]);
            // A Markdown table needs a header, so the first row serves as one even when it holds
            // td cells.
            if (r == 0 && markdown()) {
                out += "\n|";
                for (std::size_t c = 0; c < cols; ++c) out += " " + std::string(widths[c], '-') + " |";
            }
        }
        return out;
    }

    // Everything beneath `node` as one run of inline text.
    std::string flat(Node node) {
        // Blocks below `node` are set apart by spaces only, while line breaks from br stay in the
        // result.
        InlineText line;
        inline_children(node, line);
        return line.take();
    }

    void inline_children(Node node, InlineText& out) {
        const std::size_t n = node.child_count();
        for (std::size_t i = 0; i < n; ++i) inline_node(node.child(i), out);
    }

    // flat() trims the text, so the markers touch it, as Markdown emphasis requires. An element
    // without text leaves no bare markers.
    void wrap_marked(Node node, InlineText& out, std::string_view marker) {
        std::string inner = flat(node);
        if (inner.empty()) return;
        out.raw(std::string(marker) + inner + std::string(marker));
    }

    // The order of the tests matters: br, img and nested blocks act in both styles and come before
    // the plain-text branch, and everything after that branch may assume Markdown.
    void inline_node(Node node, InlineText& out) {
        if (node.is_text()) {
            out.text(node.text());
            return;
        }
        if (!node.is_element()) return;
        Level level(*this);
        if (!level.ok()) return;
        const std::string tag = node.tag();
        if (hidden(node, tag)) return;
        if (tag == "br") {
            out.line_break();
            return;
        }
        if (tag == "img") {
            const std::string_view alt = trim(node.attr("alt").value_or(""));
            const std::string_view src = node.attr("src").value_or("");
            // A data: address carries the image itself and would flood the output, so only the alt
            // text is kept.
            if (markdown() && !src.empty() && !src.starts_with("data:")) {
                out.raw(fmt::format("![{}]({})", alt, src));
            } else if (!alt.empty()) {
                out.text(alt);
            }
            return;
        }
        if (is_block(tag)) {  // a block inside inline content: its text, set apart by spaces
            // Only marks a space as owed, so blocks side by side do not leave double spaces.
            out.space();
            inline_children(node, out);
            out.space();
            return;
        }
        if (!markdown()) {
            inline_children(node, out);
            return;
        }
        if (tag == "a") {
            std::string inner = flat(node);
            const std::string_view href = trim(node.attr("href").value_or(""));
            if (inner.empty()) return;
            // Fragment and script addresses are of no use outside the page, so just the link's
            // text is kept.
            if (href.empty() || href.starts_with('#') || href.starts_with("javascript:")) {
                out.text(inner);
            } else {
                out.raw(fmt::format("[{}]({})", inner, href));
            }
            return;
        }
        if (tag == "strong" || tag == "b") return wrap_marked(node, out, "**");
        if (tag == "em" || tag == "i") return wrap_marked(node, out, "*");
        if (tag == "del" || tag == "s" || tag == "strike") return wrap_marked(node, out, "~~");
        if (tag == "code" || tag == "kbd" || tag == "samp" || tag == "tt") {
            // Built from the bare text, because markers of elements inside would show literally
            // within code.
            InlineText code;
            code.text(node.text_content());
            std::string inner = code.take();
            if (inner.empty()) return;
            // Text with a backtick, such as a`b, needs the longer delimiter and a space on either
            // side: `` a`b ``.
            const std::string tick = inner.find('`') == std::string::npos ? "`" : "``";
            out.raw(tick + (tick.size() > 1 ? " " : "") + inner + (tick.size() > 1 ? " " : "") + tick);
            return;
        }
        inline_children(node, out);
    }

    Style style_;
    std::size_t width_;
    std::size_t depth_ = 0;
    // Set once and never cleared, so a Renderer serves a single rendering.
    bool too_deep_ = false;
};

}  // namespace

// With width 6, "aaa bb cc" puts "aaa bb" on the first line (3 + 1 + 2 = 6 fits) and moves "cc" to
// the next (6 + 1 + 2 = 9). Existing line breaks stay, and runs of spaces shrink to one.
std::string wrap_text(std::string_view text, std::size_t width) {
    if (width == 0) return std::string(text);
    std::string out;
    while (true) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        std::size_t used = 0;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            // Only spaces were left, so the line ends without a trailing one.
            if (j == i) break;
            const std::string_view word = line.substr(i, j - i);
            const std::size_t w = columns(word);
            // A break needs something on the line already, so an overlong word at its start does
            // not put an empty line before itself.
            if (used > 0 && used + 1 + w > width) {
                out += '\n';
                used = 0;
            } else if (used > 0) {
                out += ' ';
                ++used;
            }
            out += word;
            used += w;
            i = j;
        }
        if (nl == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(nl + 1);
    }
    return out;
}

Result<std::string> node_to_markdown(Node node) { return Renderer(Style::markdown, 0).render(node); }

Result<std::string> node_to_text(Node node, std::size_t width) { return Renderer(Style::text, width).render(node); }

Result<std::string> html_to_markdown(std::string_view html) {
    Result<Document> doc = Document::parse(html);
    if (!doc) return std::move(doc).error();
    // The Node points into `doc`, which has to live until the rendering has returned its own
    // string.
    return node_to_markdown(doc->html());
}

Result<std::string> html_to_text(std::string_view html, std::size_t width) {
    Result<Document> doc = Document::parse(html);
    if (!doc) return std::move(doc).error();
    return node_to_text(doc->html(), width);
}

}  // namespace zelvor::base::html
