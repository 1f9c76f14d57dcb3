// The web_fetch tool against loopback fixture pages.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "base/util/base64.h"
#include "support/temp_tree.h"
#include "base_http/fake_provider_process.h"
#include "core/tools/builtin/web_fetch_tool.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelvor::testing::FakeProviderProcess;
using Json = nlohmann::json;

// One page holds a script, inline code, a relative link and a list, because the output formats
// differ on just these: markdown keeps the code marks and the link target, text drops both, and
// the script body must show up in neither.
constexpr std::string_view kPage =
    "<!doctype html><html><head><title>Docs</title><script>track()</script></head><body>"
    "<h1>Install</h1><p>Run <code>make</code> then read <a href=\"/next\">the next page</a>.</p>"
    "<ul><li>fast</li><li>safe</li></ul></body></html>";

// Headers travel as an array of [name, value] arrays. Json::array is spelled out because nlohmann
// turns a braced list made up of string-first pairs into an object, which would lose the order and
// any repeated name.
Json header_list(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    Json out = Json::array();
    for (const auto& [name, value] : pairs) out.push_back(Json::array({name, value}));
    return out;
}

// Builds one scripted answer for the fake server. The body goes in as a JSON string and JSON text
// has to be UTF-8, so tests that serve other bytes write their own answer with body_base64
// instead.
Json page(std::string_view body, std::string_view type = "text/html; charset=utf-8", int status = 200) {
    return {{"status", status}, {"headers", header_list({{"Content-Type", std::string(type)}})}, {"body", body}};
}

// The suite shares one fake server, and SetUp resets it before each test. Without that, answers
// left in the queue and requests recorded by one test would upset the next one's replies and
// request counts.
class WebFetchTest : public ::testing::Test {
protected:
    // gtest calls this once before the first test of the suite and the teardown once after the
    // last, so the raw pointer is owned by that pair and is valid only between them.
    static void SetUpTestSuite() { fake_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override { fake_->reset(); }

    // Runs a newly made tool to completion on the calling thread. A refused or failed fetch is
    // still a normal ToolOutput with succeeded false, so callers check that flag; only an error
    // value from the tool itself ends the test.
    static ToolOutput fetch(const Json& args) {
        std::shared_ptr<Tool> tool = make_web_fetch_tool();
        ToolContext context;
        auto out = rt::block_on(tool->execute(args, context));
        // Two layers can fail, the result of block_on and the result held inside it, and both must
        // be checked before the double dereference below. The throw makes gtest report the test as
        // failed.
        if (!out || !*out) throw std::runtime_error("web_fetch returned an error value");
        return std::move(**out);
    }
    std::string url(std::string_view path) { return fake_->url(path); }

    static FakeProviderProcess* fake_;
};

FakeProviderProcess* WebFetchTest::fake_ = nullptr;

TEST_F(WebFetchTest, HtmlBecomesMarkdownTextOrStaysHtml) {
    struct FormatCase {
        Json format;
        std::string expected;
    };
    // A null format stands for leaving the argument out. That case and the unknown name pdf both
    // expect the markdown text, so an unrecognised format falls back to the default instead of
    // being refused.
    const FormatCase cases[] = {
        {Json(), "# Install\n\nRun `make` then read [the next page](/next).\n\n- fast\n- safe"},
        {"markdown", "# Install\n\nRun `make` then read [the next page](/next).\n\n- fast\n- safe"},
        {"pdf", "# Install\n\nRun `make` then read [the next page](/next).\n\n- fast\n- safe"},
        {"text", "Install\n\nRun make then read the next page.\n\n* fast\n* safe"},
        {"html", std::string(kPage)},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.format.dump());
        fake_->enqueue(page(kPage));
        Json args = {{"url", url("/docs")}};
        // The key is left out for the null case, so the tool sees a missing argument and not an
        // explicit null.
        if (!c.format.is_null()) args["format"] = c.format;
        ToolOutput out = fetch(args);
        EXPECT_TRUE(out.succeeded) << out.content;
        EXPECT_EQ(out.content, c.expected);
        EXPECT_FALSE(out.metadata);
    }
    Json requests = fake_->requests();
    // Five cases must cause exactly five requests, one per fetch. The assertion also guards the
    // indexing of requests[0] below.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0]["method"], "GET");
    bool agent = false;
    // The whole header list is searched because the position of the header is not part of the
    // contract, and the or-assignment keeps a match once it is found.
    for (const Json& h : requests[0]["headers"]) agent |= h[0] == "User-Agent" && h[1] == "zelvor-code/0.7";
    EXPECT_TRUE(agent);
}

TEST_F(WebFetchTest, OtherContentIsReturnedUnchangedAndBadBytesAreReplaced) {
    // The body is the HTML page but is declared text/plain. It must come back byte for byte under
    // all three formats, which shows that the declared type decides on conversion, not the look of
    // the content.
    for (std::string_view format : {"markdown", "text", "html"}) {
        fake_->enqueue(page(kPage, "text/plain"));
        EXPECT_EQ(fetch({{"url", url("/raw")}, {"format", format}}).content, kPage);
    }
    fake_->enqueue({{"headers", header_list({{"Content-Type", "application/octet-stream"}})},
                    {"body_base64", "YWL/Yw=="}});  // "ab\xffc"
    // Byte 0xff cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split
    // because a hex escape swallows all hex digits that follow, and c is one.
    EXPECT_EQ(fetch({{"url", url("/bin")}}).content, "ab\xEF\xBF\xBD" "c");
    // An empty body is a successful fetch with empty content, not an error.
    fake_->enqueue(page(""));
    ToolOutput empty = fetch({{"url", url("/empty")}});
    EXPECT_TRUE(empty.succeeded);
    EXPECT_EQ(empty.content, "");
}

// Pages are decoded by the charset they declare: the Content-Type header first, then the page's own
// meta charset (either form), UTF-8 when neither says; a byte-order mark outranks both.
TEST_F(WebFetchTest, PagesAreDecodedByTheirDeclaredCharset) {
    struct CharsetCase {
        const char* label;
        std::string content_type;
        std::string body;  // bytes as served
        std::string expected;
    };
    const std::string sjis_nihon = "\x93\xfa\x96\x7b";  // 日本 in Shift_JIS
    // The ISO-8859-1 label is read as windows-1252, as browsers do, so 0x80 becomes the euro sign,
    // E2 82 AC. An unknown label falls back to UTF-8. The UTF-16 body gives its length of 6
    // explicitly because its zero bytes would otherwise end the string after the h.
    const CharsetCase cases[] = {
        {"latin-1 header", "text/html; charset=ISO-8859-1", "<p>caf\xe9 \x80</p>", "<p>caf\xc3\xa9 \xe2\x82\xac</p>"},
        {"shift_jis header", "text/plain; charset=Shift_JIS", sjis_nihon, "\xe6\x97\xa5\xe6\x9c\xac"},
        {"quoted, upper-case parameter", "text/plain; CHARSET=\"windows-1251\"", "\xcf\xf0\xe8", "\xd0\x9f\xd1\x80\xd0\xb8"},
        {"meta charset", "text/html",
         "<html><head><meta charset=\"shift_jis\"></head><body>" + sjis_nihon + "</body></html>",
         "<html><head><meta charset=\"shift_jis\"></head><body>\xe6\x97\xa5\xe6\x9c\xac</body></html>"},
        {"meta http-equiv", "text/html",
         "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=iso-8859-1'><p>caf\xe9</p>",
         "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=iso-8859-1'><p>caf\xc3\xa9</p>"},
        {"header outranks meta", "text/html; charset=utf-8", "<meta charset=\"iso-8859-1\"><p>caf\xc3\xa9</p>",
         "<meta charset=\"iso-8859-1\"><p>caf\xc3\xa9</p>"},
        {"nothing declared", "text/html", "<p>caf\xc3\xa9 \xff</p>", "<p>caf\xc3\xa9 \xef\xbf\xbd</p>"},
        {"unknown label", "text/plain; charset=x-no-such-charset", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"utf-16 byte-order mark", "text/plain; charset=iso-8859-1", std::string("\xff\xfeh\0i\0", 6), "hi"},
        {"utf-8 byte-order mark", "text/plain", "\xef\xbb\xbf" "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const CharsetCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Base64 carries the body because several cases are not valid UTF-8. Asking for html below
        // returns the decoded page without conversion, so the comparison sees the charset step
        // alone.
        fake_->enqueue({{"headers", header_list({{"Content-Type", c.content_type}})},
                        {"body_base64", base::util::base64_encode(c.body)}});
        ToolOutput out = fetch({{"url", url("/page")}, {"format", "html"}});
        EXPECT_TRUE(out.succeeded) << out.content;
        EXPECT_EQ(out.content, c.expected);
    }
    // The decoded page is what the converters see.
    fake_->enqueue({{"headers", header_list({{"Content-Type", "text/html; charset=shift_jis"}})},
                    {"body_base64", base::util::base64_encode("<h1>" + sjis_nihon + "</h1>")}});
    EXPECT_EQ(fetch({{"url", url("/page")}}).content, "# \xe6\x97\xa5\xe6\x9c\xac");
}

TEST_F(WebFetchTest, RedirectsAreFollowedWithinLimits) {
    // Queued answers are served in order whatever path is asked for. The first Location is
    // relative and the second absolute, so both forms must resolve, and the third request's path
    // shows that the second was followed.
    fake_->enqueue(Json::array({{{"status", 302}, {"headers", header_list({{"Location", "/moved"}})}, {"body", "x"}},
                                {{"status", 301}, {"headers", header_list({{"Location", url("/final")}})}},
                                page("<p>arrived</p>")}));
    ToolOutput out = fetch({{"url", url("/start")}});
    EXPECT_TRUE(out.succeeded) << out.content;
    EXPECT_EQ(out.content, "arrived");
    Json requests = fake_->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2]["path"], "/final");

    fake_->reset();
    Json loop = Json::array();
    // Twelve redirects are queued although only eleven requests are expected, so the fetch must
    // stop at its own limit and not because the answers ran out.
    for (int i = 0; i < 12; ++i) loop.push_back({{"status", 302}, {"headers", header_list({{"Location", "/again"}})}});
    fake_->enqueue(loop);
    out = fetch({{"url", url("/loop")}});
    EXPECT_FALSE(out.succeeded);
    // The message names the URL the caller gave, not the /again address the redirects led to.
    EXPECT_THAT(out.content, StartsWith("Failed to fetch URL " + url("/loop") + ": "));
    EXPECT_EQ(fake_->requests().size(), 11u);  // the first request and ten redirects

    // This also drops the unused twelfth redirect, which would otherwise answer the next fetch.
    fake_->reset();
    // A redirect may not leave HTTP. The refusal comes as a fetch failure, unlike the message for
    // an ftp URL given directly.
    fake_->enqueue({{"status", 302}, {"headers", header_list({{"Location", "ftp://127.0.0.1/file"}})}});
    out = fetch({{"url", url("/to-ftp")}});
    EXPECT_FALSE(out.succeeded);
    EXPECT_THAT(out.content, StartsWith("Failed to fetch URL " + url("/to-ftp") + ": "));
}

TEST_F(WebFetchTest, ErrorStatusesAndBadUrls) {
    fake_->enqueue(page("<p>missing</p>", "text/html", 404));
    ToolOutput out = fetch({{"url", url("/nope")}});
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, "HTTP 404 Not Found for URL: " + url("/nope"));
    // 599 has no registered reason phrase, so the placeholder takes its place. The error text is
    // compared whole, which also shows that the page body is not part of it.
    fake_->enqueue(page("", "text/html", 599));
    EXPECT_EQ(fetch({{"url", url("/odd")}}).content, "HTTP 599 <unknown status code> for URL: " + url("/odd"));

    const std::pair<Json, std::string> refusals[] = {
        {Json::object(), "url parameter is required"},
        {{{"url", 5}}, "url parameter is required"},
        {{{"url", "ftp://127.0.0.1/x"}}, "URL must start with http:// or https://"},
        {{{"url", "HTTPS://127.0.0.1/x"}}, "URL must start with http:// or https://"},
    };
    for (const auto& [args, message] : refusals) {
        SCOPED_TRACE(args.dump());
        ToolOutput refused = fetch(args);
        EXPECT_FALSE(refused.succeeded);
        EXPECT_EQ(refused.content, message);
    }
    // This passes the prefix check but names no host, so it fails one stage later and with the
    // other message.
    EXPECT_THAT(fetch({{"url", "http://"}}).content, StartsWith("Failed to fetch URL http://: "));
    // Port 9 on loopback: nothing listens.
    EXPECT_THAT(fetch({{"url", "http://127.0.0.1:9/"}}).content, StartsWith("Failed to fetch URL http://127.0.0.1:9/: "));
    // Only the 404 and the 599 reached the fake server; the refused arguments caused no request to
    // it.
    EXPECT_EQ(fake_->requests().size(), 2u);
}

TEST_F(WebFetchTest, TheSizeCapAppliesWhileReading) {
    // The cap is inclusive: a body of exactly 5242880 bytes is accepted, and one byte more is
    // refused.
    const std::string exact(kWebFetchMaxBodyBytes, 'a');
    fake_->enqueue(page(exact, "text/plain"));
    ToolOutput ok = fetch({{"url", url("/exact")}});
    EXPECT_TRUE(ok.succeeded);
    EXPECT_EQ(ok.content.size(), kWebFetchMaxBodyBytes);

    fake_->enqueue(page(exact + "b", "text/plain"));
    ToolOutput over = fetch({{"url", url("/over")}});
    EXPECT_FALSE(over.succeeded);
    EXPECT_THAT(over.content, StartsWith("Response too large: "));
    EXPECT_THAT(over.content, HasSubstr(" bytes (max: 5242880 bytes)"));

    // More than the cap arrives and then the server stalls: refused at once, not after the time limit.
    Json stalled = page(std::string(kWebFetchMaxBodyBytes + 100000, 'c'), "text/plain");
    stalled["hang"] = true;
    fake_->enqueue(stalled);
    const auto started = std::chrono::steady_clock::now();
    // The tool may wait 100 seconds while the test allows 60, so the last check passes only if the
    // size count ends the read and not the time limit.
    ToolOutput refused = fetch({{"url", url("/stalled")}, {"timeout", 100}});
    EXPECT_THAT(refused.content, StartsWith("Response too large: "));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(WebFetchTest, EveryBodyFramingIsRead) {
    // The page is 20022 bytes long, so a reader that stopped after an early piece would return
    // text shorter than expected.
    const std::string html = "<h2>Framed</h2><p>" + std::string(20000, 'x') + "</p>";
    const std::string expected = "## Framed\n\n" + std::string(20000, 'x');
    struct Framing {
        std::string_view name;
        Json options;
    };
    const Framing framings[] = {
        {"content-length", {{"chunked", false}}},
        {"chunked", {{"chunked", true}, {"chunk_size", 333}}},
        {"closed by the server", {{"chunked", nullptr}, {"keep_alive", false}}},
        {"small writes", {{"chunk_size", 1}, {"chunked", false}}},
    };
    for (const Framing& f : framings) {
        SCOPED_TRACE(f.name);
        Json answer = page(html);
        // update lays the options over the page's own keys and stores the null of the third case
        // as a value; merge_patch would delete that key instead.
        answer.update(f.options);
        fake_->enqueue(answer);
        EXPECT_EQ(fetch({{"url", url("/framed")}}).content, expected);
    }
    // gzip'd "<p>zipped page</p>"
    fake_->enqueue({{"headers", header_list({{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}})},
                    {"body_base64", "H4sIAAAAAAACA7MpsKvKLChITVEoSExPtdEvsAMAoyoxuRIAAAA="}});
    EXPECT_EQ(fetch({{"url", url("/zipped")}}).content, "zipped page");
}

TEST_F(WebFetchTest, TheSizeCapCountsDecodedBytes) {
    // A few kilobytes on the wire that unpack to one byte more than the cap.
    zelvor::testing::TempTree tree;
    const fs::path plain = tree.write("big.txt", std::string(kWebFetchMaxBodyBytes + 1, 'a'));
    // The -n flag keeps the file name and time out of the archive, so its bytes do not vary with
    // them, and -c leaves the input in place. The test needs a shell and gzip on the machine.
    const std::string command = "gzip -n -c '" + plain.string() + "' > '" + plain.string() + ".gz'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(plain.string() + ".gz", std::ios::binary);
    // The extra parentheses around the first argument stop the line from being parsed as a
    // function declaration.
    const std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Guards the premise: the packed body is far below the cap, so a refusal can only come from
    // counting unpacked bytes.
    ASSERT_LT(packed.size(), 100000u);
    fake_->enqueue({{"headers", header_list({{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}})},
                    {"body_base64", base::util::base64_encode(packed)}});
    ToolOutput out = fetch({{"url", url("/bomb")}});
    EXPECT_FALSE(out.succeeded);
    EXPECT_THAT(out.content, StartsWith("Response too large: "));
}

TEST_F(WebFetchTest, TheTimeLimitCoversConnectingAndReading) {
    // The answer is held back for 30 seconds against a limit of one, so the failure comes before
    // any response and carries the fetch message.
    fake_->enqueue({{"delay_ms", 30000}, {"body", "late"}});
    ToolOutput slow_head = fetch({{"url", url("/slow")}, {"timeout", 1}});
    EXPECT_FALSE(slow_head.succeeded);
    EXPECT_THAT(slow_head.content, StartsWith("Failed to fetch URL " + url("/slow") + ": "));

    // Here the head and part of the body arrive before the stall, so the same limit must be
    // reported as a body read failure. The two prefixes tell the phases apart.
    Json stalled = page("<p>part", "text/html");
    stalled["hang"] = true;
    fake_->enqueue(stalled);
    ToolOutput slow_body = fetch({{"url", url("/stall")}, {"timeout", 1}});
    EXPECT_FALSE(slow_body.succeeded);
    EXPECT_THAT(slow_body.content, StartsWith("Failed to read response body: "));

    // A time limit given as text falls back to the default rather than to none.
    fake_->enqueue(page("<p>fine</p>"));
    EXPECT_EQ(fetch({{"url", url("/text-timeout")}, {"timeout", "60"}}).content, "fine");
}

TEST(WebFetchTool, IdentitySchemaAndTextRendering) {
    std::shared_ptr<Tool> tool = make_web_fetch_tool();
    EXPECT_EQ(tool->name(), "web_fetch");
    EXPECT_EQ(tool->description(),
              "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown conversion. 5MB "
              "download size limit and capped tool output. Configurable timeout (max 120 seconds).");
    const Json schema = tool->parameters();
    EXPECT_EQ(schema["required"], Json::array({"url"}));
    EXPECT_EQ(schema["properties"]["format"]["enum"], Json::array({"markdown", "text", "html"}));
    ASSERT_EQ(schema["examples"].size(), 2u);
    EXPECT_EQ(schema["examples"][1]["timeout"], 15);

    // The spans are never closed, so they nest 5000 deep. The converter must answer such input
    // with a fixed text and not throw or exhaust the stack.
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<span>";
    EXPECT_EQ(html_to_text(deep + "x"), "[failed to parse HTML]");
    EXPECT_EQ(html_to_text("<p>a</p><p>b</p>"), "a\n\nb");
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
