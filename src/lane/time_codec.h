// lane — how UTC date-times are read and written in the lane's JSON records (RFC 3339, "Z").
#pragma once
#include "base/json/json.h"
#include "base/util/clock.h"

namespace zelvor::lane {

struct Rfc3339Codec {
    static bool read(json::ValueRef v, base::util::UtcTime& out, json::ReadContext& c) {
        if (v.kind() != json::Kind::string) return c.invalid_type(v, "a string");
        auto parsed = base::util::parse_rfc3339(v.string());
        if (!parsed) return c.fail(v, parsed.error().message());
        out = *parsed;
        return true;
    }
    static void write(json::Writer& w, const base::util::UtcTime& t) { w.string(base::util::format_rfc3339(t)); }
};

}  // namespace zelvor::lane
