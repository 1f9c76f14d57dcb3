#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/html/convert.h"
#include "base/html/document.h"
#include "base/html/selector.h"

namespace zelvor::base::html {
namespace {

std::string markdown(std::string_view html) {
    Result<std::string> out = html_to_markdown(html);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
}

std::string text(std::string_view html, std::size_t width = 120) {
    Result<std::string> out = html_to_text(html, width);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
}

struct Case {
    std::string_view name;
    std::string_view html;
    std::string_view markdown;
    std::string_view text;
};

const Case kCases[] = {
    {"headings and paragraphs", "<h1>Title</h1><p>One  two\n three.</p><h3>Sub</h3><p>Four</p>",
     "# Title\n\nOne two three.\n\n### Sub\n\nFour", "Title\n\nOne two three.\n\nSub\n\nFour"},
    {"links, images and emphasis",
     "<p>See <a href=\"https://docs.test/x\">the <b>docs</b></a> and <img src=\"/i.png\" alt=\"logo\"> <em>now</em>.</p>",
     "See [the **docs**](https://docs.test/x) and ![logo](/i.png) *now*.", "See the docs and logo now."},
    {"fragment and script links keep their text only", "<p><a href=\"#top\">up</a> <a href=\"javascript:x()\">run</a></p>",
     "up run", "up run"},
    {"head, scripts, styles and hidden parts are dropped",
     "<html><head><title>T</title><style>p{}</style></head><body><script>var a=1;</script><p>seen</p>"
     "<p hidden>not</p><div style=\"display: none\">gone</div><noscript>no</noscript></body></html>",
     "seen", "seen"},
    {"entities are decoded", "<p>a &amp; b &lt;c&gt; &quot;d&quot;</p>", "a & b <c> \"d\"", "a & b <c> \"d\""},
    {"line breaks", "<p>one<br>two<br/>three</p>", "one\ntwo\nthree", "one\ntwo\nthree"},
    {"nested lists", "<ul><li>a<ul><li>a1</li><li>a2</li></ul></li><li>b</li></ul>",
     "- a\n  - a1\n  - a2\n- b", "* a\n  * a1\n  * a2\n* b"},
    {"ordered list with a start", "<ol start=\"3\"><li>c</li><li>d</li></ol>", "3. c\n4. d", "3. c\n4. d"},
    {"quote", "<blockquote><p>wise</p><p>words</p></blockquote>", "> wise\n>\n> words", "  wise\n\n  words"},
    {"code", "<p>Run <code>make  all</code></p><pre><code class=\"language-sh\">ls -l\n  cd /tmp\n</code></pre>",
     "Run `make all`\n\n```sh\nls -l\n  cd /tmp\n```", "Run make all\n\nls -l\n  cd /tmp"},
    {"table", "<table><tr><th>Name</th><th>Size</th></tr><tr><td>a|b</td><td>10</td></tr></table>",
     "| Name | Size |\n| ---- | ---- |\n| a\\|b | 10   |", "Name | Size\na|b  | 10"},
    {"rule", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb", "a\n\n---\n\nb"},
    {"inline runs around blocks", "<div>lead <span>in</span><div>block</div>tail</div>", "lead in\n\nblock\n\ntail",
     "lead in\n\nblock\n\ntail"},
    {"broken markup is repaired", "<p>open <b>bold <i>both</p><p>next", "open **bold *both***\n\n***next***",
     "open bold both\n\nnext"},
};

TEST(HtmlConvert, RendersBlocksAndInlineMarkup) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(markdown(c.html), c.markdown);
        EXPECT_EQ(text(c.html), c.text);
    }
}

TEST(HtmlConvert, TextWrapsAtTheWidthAndKeepsLongWordsWhole) {
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
    const std::string out = text("<p>" + words + "</p>");
    std::size_t lines = 0;
    for (std::size_t start = 0; start <= out.size();) {
        std::size_t nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        EXPECT_LE(nl - start, 120u);
        ++lines;
        start = nl + 1;
    }
    EXPECT_GT(lines, 3u);
    EXPECT_EQ(wrap_text("aa bb cc", 5), "aa bb\ncc");
    EXPECT_EQ(wrap_text("x " + std::string(10, 'y') + " z", 4), "x\n" + std::string(10, 'y') + "\nz");
    EXPECT_EQ(wrap_text("äöü äöü", 7), "äöü äöü");  // columns are characters, not bytes
}

std::string nested(std::string_view tag, int depth, std::string_view inner) {
    std::string html;
    for (int i = 0; i < depth; ++i) html += "<" + std::string(tag) + ">";
    return html + std::string(inner);
}

TEST(HtmlConvert, DeepNestingIsRefusedNotFollowed) {
    // Far too deep to parse in reasonable time: refused before the parser sees it.
    const std::string huge = nested("div", 1000000, "x");
    Result<std::string> md = html_to_markdown(huge);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().message(), "HTML is nested too deeply to parse");
    EXPECT_FALSE(html_to_text(huge, 120));
    Result<std::string> just_past = html_to_markdown(nested("div", kMaxParseDepth + 1, "x"));
    ASSERT_FALSE(just_past);
    EXPECT_EQ(just_past.error().message(), "HTML is nested too deeply to parse");

    // Parsed (tables nest four elements per level, two of them implied), but deeper than the renderer follows.
    Result<std::string> deep = html_to_markdown(nested("table><tr><td", 300, "x"));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "HTML is nested too deeply to render");

    // Up to the limit, in elements, whatever kind of element nests: real pages stay far below it.
    struct Deep {
        std::string_view tag;
        int depth;
        std::string expected;
    };
    const Deep renders[] = {
        {"div", 100, "y"},
        {"div", 1000, "y"},
        {"span", 1000, "y"},
        {"section", 1000, "y"},
    };
    for (const Deep& c : renders) {
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.depth));
        EXPECT_EQ(markdown(nested(c.tag, c.depth, "y")), c.expected);
        Result<std::string> text = html_to_text(nested(c.tag, c.depth, "y"), 120);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.expected);
    }
    // Tags the parser closes itself, and text of scripts and comments, do not count as depth.
    EXPECT_EQ(markdown(nested("p", 5000, "z")), "z");
}

TEST(HtmlDocument, EstimatesNestingFromTags) {
    struct DepthCase {
        std::string_view html;
        std::size_t depth;
    };
    const DepthCase cases[] = {
        {"", 0},
        {"<div><div></div><div><span>a</span></div></div>", 3},
        {"<p>a<p>b<li>c<br><img src=x><hr/>", 0},
        {"<div/><div/>", 0},
        {"<script>if (a < b) { x = '<div><div>'; }</script><div>", 1},
        {"<!-- <div><div> --><div>", 1},
        {"<STYLE>div{}</style><Div><DIV>", 2},
        {"a < b and c<d", 0},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(nesting_depth(c.html), c.depth);
    }
}

TEST(HtmlDocument, ParsesAnythingAndExposesTheTree) {
    Result<Document> parsed = Document::parse("<my-card data-x=\"1\">hi <b>there</b></my-card>");
    ASSERT_TRUE(parsed);
    const Document& doc = *parsed;
    Node card = Selector::parse("my-card")->select_first(doc.root());
    ASSERT_TRUE(card);
    EXPECT_EQ(card.tag(), "my-card");
    EXPECT_EQ(card.attr("data-x"), std::optional<std::string_view>("1"));
    EXPECT_EQ(card.attr("nope"), std::nullopt);
    EXPECT_EQ(card.text_content(), "hi there");
    EXPECT_EQ(card.parent().tag(), "body");
    EXPECT_TRUE(Document::parse("")->html());
    EXPECT_TRUE(Document::parse(std::string("\0\xff<p", 4))->html());
}

constexpr std::string_view kPage = R"(
<div id="results" class="list main">
  <div class="result" id="r1" data-kind="web"><h2><a id="a1" href="https://one.test/">One</a></h2><p class="snippet" id="s1">first</p></div>
  <div class="result ad" id="r2" data-kind="ad-block"><h2><a id="a2" href="/two">Two</a></h2></div>
  <section id="r3" lang="en-GB"><div class="inner" id="i3"><a id="a3" href="https://three.test/x.pdf">Three</a></div></section>
</div>)";

std::vector<std::string> ids(std::string_view selector) {
    Result<Document> doc = Document::parse(kPage);
    if (!doc) return {"parse failed"};
    Result<Selector> parsed = Selector::parse(selector);
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (!parsed) return {};
    std::vector<std::string> out;
    for (Node n : parsed->select_all(doc->root())) out.emplace_back(n.attr("id").value_or("?"));
    return out;
}

TEST(HtmlSelector, MatchesCompoundsAndCombinators) {
    struct SelectCase {
        std::string_view selector;
        std::vector<std::string> ids;
    };
    const SelectCase cases[] = {
        {"div.result", {"r1", "r2"}},
        {".result.ad", {"r2"}},
        {"#r3 a", {"a3"}},
        {"#results > section", {"r3"}},
        {"#results > a", {}},
        {"div.result h2 > a", {"a1", "a2"}},
        {"DIV#R1", {}},  // ids compare with case
        {"DIV.result", {"r1", "r2"}},  // tag names do not
        {"[data-kind]", {"r1", "r2"}},
        {"[data-kind=web]", {"r1"}},
        {"[data-kind='ad-block']", {"r2"}},
        {"[class~=list]", {"results"}},
        {"[lang|=en]", {"r3"}},
        {"a[href^=\"https://\"]", {"a1", "a3"}},
        {"a[href$='.pdf']", {"a3"}},
        {"a[href*=two]", {"a2"}},
        {"p.snippet, section", {"s1", "r3"}},  // document order, not list order
        {"* > h2 > *", {"a1", "a2"}},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(ids(c.selector), c.ids);
    }
}

TEST(HtmlSelector, RefusesWhatItCannotRead) {
    for (std::string_view bad : {"", "div >", "a:first-child", "a + b", "[href", "[=x]", ".", "a, ", "[a='x]"}) {
        SCOPED_TRACE(bad);
        Result<Selector> parsed = Selector::parse(bad);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind(), ErrorKind::invalid_input);
        EXPECT_TRUE(parsed.error().message().starts_with("Invalid selector")) << parsed.error().message();
    }
}

}  // namespace
}  // namespace zelvor::base::html
