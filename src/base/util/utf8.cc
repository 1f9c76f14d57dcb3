#include "base/util/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zelvor::base::util {

Utf8Unit decode_utf8_unit(std::string_view bytes, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
    const std::size_t available = bytes.size() - pos;
    const unsigned lead = p[0];
    if (lead < 0x80) return {lead, 1, true, false};

    // The second byte's range is narrower for some leads: it rules out overlong forms,
    // surrogates and values past U+10FFFF.
    std::size_t need = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {kReplacementCodePoint, 1, false, false};
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= available) return {kReplacementCodePoint, i, false, true};
        const unsigned b = p[i];
        if (b < lo || b > hi) return {kReplacementCodePoint, i, false, false};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need, true, false};
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII goes eight bytes at a time.
        if (std::uint64_t w = 0;
            pos + 8 <= bytes.size() && (std::memcpy(&w, bytes.data() + pos, 8), (w & 0x8080808080808080ULL) == 0)) {
            pos += 8;
            continue;
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Unit unit = decode_utf8_unit(bytes, pos);
        if (!unit.valid) return Utf8Error{pos, unit.length, unit.incomplete};
        pos += unit.length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !validate_utf8(bytes).has_value(); }

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Copy the valid stretch in one go; most input has no errors at all.
        std::size_t start = pos;
        Utf8Unit unit{};
        while (pos < bytes.size()) {
            unit = decode_utf8_unit(bytes, pos);
            if (!unit.valid) break;
            pos += unit.length;
        }
        out.append(bytes.substr(start, pos - start));
        if (pos < bytes.size()) {
            out.append(kReplacementChar);
            pos += unit.length;
        }
    }
    return out;
}

std::size_t utf8_char_count(std::string_view bytes) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < bytes.size(); ++count) {
        pos += decode_utf8_unit(bytes, pos).length;
    }
    return count;
}

std::size_t floor_char_boundary(std::string_view bytes, std::size_t limit) {
    if (limit >= bytes.size()) return bytes.size();
    // A character is at most 4 bytes, so its lead lies at most 3 bytes back. Cutting inside an
    // invalid subpart is harmless: it decodes to U+FFFD either way.
    for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
        const std::size_t at = limit - back;
        const unsigned b = static_cast<unsigned char>(bytes[at]);
        if (b < 0x80) break;
        if (b <= 0xBF) continue;  // a continuation byte: keep looking for the lead
        const Utf8Unit unit = decode_utf8_unit(bytes, at);
        if (unit.valid && at + unit.length > limit) return at;
        break;
    }
    return limit;
}

std::string_view truncate_utf8(std::string_view bytes, std::size_t max_bytes) {
    return bytes.substr(0, floor_char_boundary(bytes, max_bytes));
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out.append(kReplacementChar);
    } else if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string Utf8StreamDecoder::decode(std::string_view chunk) {
    std::string out;
    if (pending_size_ != 0) {
        // Finish the held-back sequence with as few bytes of the chunk as it needs.
        char joined[4];
        std::copy_n(pending_, pending_size_, joined);
        const std::size_t take = std::min(chunk.size(), sizeof joined - pending_size_);
        std::copy_n(chunk.data(), take, joined + pending_size_);
        const std::string_view buffer(joined, pending_size_ + take);
        const Utf8Unit unit = decode_utf8_unit(buffer, 0);
        if (unit.incomplete) {
            // The chunk was too short to finish it (take == chunk.size() here).
            std::copy_n(chunk.data(), take, pending_ + pending_size_);
            pending_size_ += take;
            return out;
        }
        // The unit always covers every held-back byte: they were a well-formed start.
        if (unit.valid) {
            out.append(buffer.substr(0, unit.length));
        } else {
            out.append(kReplacementChar);
        }
        chunk.remove_prefix(unit.length - pending_size_);
        pending_size_ = 0;
    }
    // Every lead byte starts a unit of its own, so an unfinished sequence at the end of the chunk
    // starts at one of its last three bytes.
    std::size_t tail = chunk.size();
    for (std::size_t back = 1; back <= 3 && back <= chunk.size(); ++back) {
        const std::size_t at = chunk.size() - back;
        const unsigned b = static_cast<unsigned char>(chunk[at]);
        if (b >= 0x80 && b <= 0xBF) continue;
        if (decode_utf8_unit(chunk, at).incomplete) tail = at;
        break;
    }
    out.append(decode_utf8_lossy(chunk.substr(0, tail)));
    pending_size_ = chunk.size() - tail;
    std::copy_n(chunk.data() + tail, pending_size_, pending_);
    return out;
}

std::string Utf8StreamDecoder::finish() {
    std::string out;
    if (pending_size_ != 0) out.append(kReplacementChar);
    pending_size_ = 0;
    return out;
}

}  // namespace zelvor::base::util
