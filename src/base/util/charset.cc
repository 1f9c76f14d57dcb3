/*
 * Finds the name of a text's character set and turns such text into UTF-8. Three independent
 * finders look at a Content-Type value, the head of an HTML page and a leading byte-order mark;
 * the first two search a lower-cased copy and share one helper that cuts the value out of the
 * original text. What they find is a plain label for the decoder, which settles some names itself
 * and leaves the rest to ICU. No state is kept between calls, so the caller decides which source
 * is asked first.
 */
#include "base/util/charset.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/util/utf8.h"

namespace zelvor::base::util {

namespace {

// Changes bytes one for one, so an offset found in the lowered copy is also valid in the original;
// both text searches rely on this.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The value after "charset" at `pos` in `text` (lower-cased ASCII), as far as a quote, space, ';' or '>'.
std::optional<std::string> charset_value(std::string_view original, std::size_t pos) {
    while (pos < original.size() && is_space(original[pos])) ++pos;
    // Demanding "=" here rejects longer words: in "charsets=x" the byte after "charset" is "s", so
    // the caller goes on searching.
    if (pos >= original.size() || original[pos] != '=') return std::nullopt;
    ++pos;
    while (pos < original.size() && is_space(original[pos])) ++pos;
    if (pos < original.size() && (original[pos] == '"' || original[pos] == '\'')) ++pos;
    std::size_t end = pos;
    // In content="text/html; charset=utf-8" the value has no quote of its own; the quote closing
    // the attribute ends it.
    while (end < original.size() && !is_space(original[end]) &&
           std::string_view("\"';>/").find(original[end]) == std::string_view::npos) {
        ++end;
    }
    if (end == pos) return std::nullopt;
    return std::string(original.substr(pos, end - pos));
}

// How far into a page its charset declaration is looked for.
constexpr std::size_t kHeadScanBytes = 4096;

}  // namespace

std::optional<std::string> charset_of_content_type(std::string_view content_type) {
    std::string lower = ascii_lower(content_type);
    std::size_t semicolon = lower.find(';');
    while (semicolon != std::string::npos) {
        std::size_t pos = semicolon + 1;
        while (pos < lower.size() && is_space(lower[pos])) ++pos;
        if (lower.compare(pos, 7, "charset") == 0) {
            if (std::optional<std::string> value = charset_value(content_type, pos + 7)) return value;
        }
        semicolon = lower.find(';', pos);
    }
    return std::nullopt;
}

std::optional<std::string> charset_of_html_head(std::string_view html) {
    std::string_view head = html.substr(0, std::min(html.size(), kHeadScanBytes));
    std::string lower = ascii_lower(head);
    std::size_t tag = lower.find("<meta");
    while (tag != std::string::npos) {
        std::size_t end = lower.find('>', tag);
        // An unclosed tag runs to the end of the scanned head, so the next "<meta" search starts
        // there and the loop finishes.
        if (end == std::string::npos) end = lower.size();
        std::size_t at = lower.find("charset", tag);
        while (at != std::string::npos && at < end) {
            // The word may stand in the tag without a value, so a failed try moves on to its next
            // occurrence before the next tag.
            if (std::optional<std::string> value = charset_value(head, at + 7)) return value;
            at = lower.find("charset", at + 7);
        }
        tag = lower.find("<meta", end);
    }
    return std::nullopt;
}

std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return ByteOrderMark{"UTF-8", 3};
    if (bytes.starts_with("\xFF\xFE")) return ByteOrderMark{"UTF-16LE", 2};
    if (bytes.starts_with("\xFE\xFF")) return ByteOrderMark{"UTF-16BE", 2};
    return std::nullopt;
}

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label) {
    std::string name = ascii_lower(label);
    name.erase(name.begin(), std::find_if(name.begin(), name.end(), [](char c) { return !is_space(c); }));
    while (!name.empty() && is_space(name.back())) name.pop_back();
    static constexpr std::array<std::string_view, 14> kWindows1252 = {
        "iso-8859-1", "iso8859-1", "iso_8859-1", "iso88591", "latin1", "l1",       "us-ascii",
        "ascii",      "cp819",     "ibm819",     "cp1252",   "x-cp1252", "iso-ir-100", "csisolatin1"};
    // Renamed before the lookup, because ICU reads "iso-8859-1" as true Latin-1, where byte 0x80
    // is a control character and not the euro sign.
    if (std::find(kWindows1252.begin(), kWindows1252.end(), name) != kWindows1252.end()) name = "windows-1252";
    if (name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8") return decode_utf8_lossy(bytes);
    if (name.empty()) return std::nullopt;

    UErrorCode status = U_ZERO_ERROR;
    // Opened just to learn whether ICU knows the label; the conversion below works from the name.
    UConverter* converter = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status) || converter == nullptr) return std::nullopt;
    ucnv_close(converter);
    // Measure, then convert; the default callbacks put U+FFFD for what does not decode.
    status = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    int32_t needed = ucnv_convert("UTF-8", name.c_str(), nullptr, 0, bytes.data(), length, &status);
    // With no output room, overflow is the expected outcome and `needed` holds the full length.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    // The extra byte leaves room for the terminating NUL, which the final resize drops.
    std::string out(static_cast<std::size_t>(needed) + 1, '\0');
    status = U_ZERO_ERROR;
    int32_t written = ucnv_convert("UTF-8", name.c_str(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                   length, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace zelvor::base::util
