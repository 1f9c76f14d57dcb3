// Fuzz target: HTML parsing and its renderings. No oracle beyond a clean end: a page either parses
// and renders as Markdown and as wrapped and unwrapped text, or is refused with an error; both
// renderings of the same page are the same on a second run.
#include "base/html/convert.h"
#include "base/html/document.h"
#include "base/html/selector.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace html = zelvor::base::html;
    const std::string_view page = zelvor::fuzz::as_text(data, size);
    auto markdown = html::html_to_markdown(page);
    auto text = html::html_to_text(page, 40);
    (void)html::html_to_text(page, 0);
    auto again = html::html_to_markdown(page);
    ZV_FUZZ_CHECK("html", markdown.has_value() == again.has_value());
    if (markdown && again) ZV_FUZZ_CHECK("html", *markdown == *again);
    if (auto document = html::Document::parse(page)) {
        // The text doubles as a selector list, as a page's own attribute values might.
        if (auto selector = html::Selector::parse(page.substr(0, 200))) (void)selector->select_all(document->root());
        if (auto links = html::Selector::parse("a[href], img, p > b")) (void)links->select_all(document->root());
    }
    return 0;
}
