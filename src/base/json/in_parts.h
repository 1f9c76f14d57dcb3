// base/json — reading a long array of a parsed text on several threads.
// `.with<json::InParts<T>>()` on a std::vector<T> field reads the elements of a large array (a
// long session's history) in contiguous parts on a few threads at once, straight into the result;
// each thread takes the next part nobody has taken, so a thread that starts late or is held up
// leaves its share to the others. Results and errors are those of the plain codec: when any part fails,
// the whole array is read again in order, so the error reported is the first one in the text.
// Small arrays, and values that are not of a parsed text, are read in order as usual. Element
// readers must touch nothing shared but the document (which allows reading distinct values of it
// at once).
// Written to a writer of text, a long array is written likewise: its elements in parts on a few
// threads, each part as text of its own, handed to the writer in order; the text is the one the
// plain codec writes. Element writers must touch nothing shared.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "base/json/read_context.h"
#include "base/json/writer.h"

namespace zelvor::base::json {

namespace detail {

// Where the parts of the array `array` begin (element indexes, ascending, the first 0), cut so the
// parts hold about as many bytes each, a few parts for each thread that will read them; a single
// part when the array is too small to be worth it.
std::vector<std::size_t> part_starts(ValueRef array);

// Calls read(begin, end, context) for each part [starts[k], starts[k + 1]) (the last ending at
// `size`) with a copy of `c` taken before any started, on up to as many threads as there are CPUs
// (the calling one among them), each taking the next part not yet taken; true when every part read.
// Rethrows the exception of the first part that threw.
bool read_parts(const std::vector<std::size_t>& starts, std::size_t size, const ReadContext& c,
                const std::function<bool(std::size_t, std::size_t, ReadContext&)>& read);

// Whether an array of `n` elements is worth writing in parts.
bool writes_apart(std::size_t n);

// Calls write(part, begin, end) for parts [begin, end) of `n` elements, on a few threads, each part
// into a TextWriter of its own that stands where `w` stands (`at`), and hands the parts' text to `w`
// in order as they are written, on the calling thread. Rethrows the exception of the first part that
// threw, once the parts before it are handed over (as a writer in order has written them by then).
void write_parts(Writer& w, const Writer::TextAt& at, std::size_t n,
                 const std::function<void(TextWriter&, std::size_t, std::size_t)>& write);

}  // namespace detail

template <class T>
struct InParts {
    static bool read(ValueRef v, std::vector<T>& out, ReadContext& c) {
        if (v.kind() != Kind::array || !c.reading_text_directly()) return Codec<std::vector<T>>::read(v, out, c);
        const std::vector<std::size_t> starts = detail::part_starts(v);
        if (starts.size() < 2) return Codec<std::vector<T>>::read(v, out, c);
        bool read_all = false;
        {
            ReadContext::Nesting nesting(c);  // the elements stand one level deeper, as in the plain codec
            if (nesting) {
                out.clear();
                out.resize(v.size());
                read_all = detail::read_parts(starts, v.size(), c, [&](std::size_t begin, std::size_t end, ReadContext& part) {
                    for (std::size_t i = begin; i < end; ++i) {
                        if (!json::read_value(v.element(i), out[i], part)) return false;
                    }
                    return true;
                });
            }
        }
        if (read_all) return true;
        return Codec<std::vector<T>>::read(v, out, c);
    }
    static void write(Writer& w, const std::vector<T>& v) {
        if (!detail::writes_apart(v.size())) return Codec<std::vector<T>>::write(w, v);
        w.begin_array();
        if (std::optional<Writer::TextAt> at = w.text_at()) {
            detail::write_parts(w, *at, v.size(), [&](TextWriter& part, std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) json::write_value(part, v[i]);
            });
        } else {
            for (const T& item : v) json::write_value(w, item);
        }
        w.end_array();
    }
};

}  // namespace zelvor::base::json
