// base/util — text in other character sets: the charset a Content-Type value or an HTML page declares,
// and decoding such text into UTF-8 (ICU converters).
// Not here: UTF-8 at the byte level (utf8.h).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zelvor::base::util {

// The charset parameter of a Content-Type value ("text/html; charset=Shift_JIS" gives "Shift_JIS"),
// quotes removed; nullopt when there is none.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// The charset an HTML page declares in its first bytes: <meta charset="..."> or
// <meta http-equiv="Content-Type" content="...; charset=...">; nullopt when it declares none.
std::optional<std::string> charset_of_html_head(std::string_view html);

// The encoding a byte-order mark at the start names ("UTF-8", "UTF-16LE", "UTF-16BE"), and its length.
struct ByteOrderMark {
    std::string_view charset;
    std::size_t length = 0;
};
std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes);

// `bytes` in the charset `label` as UTF-8, each undecodable sequence replaced by U+FFFD; nullopt when the
// label names no charset known here. Labels follow the web's usage: "iso-8859-1", "latin1" and
// "us-ascii" mean windows-1252, as browsers read them.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label);

}  // namespace zelvor::base::util
