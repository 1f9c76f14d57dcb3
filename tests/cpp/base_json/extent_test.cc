#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/extent.h"

namespace zelvor::base::json {
namespace {

TEST(ValueEnd, EndsWhereTheValueDoes) {
    struct Case {
        std::string text;
        std::size_t from;
        unsigned max_depth;
        std::optional<std::size_t> end;
    };
    const Case cases[] = {
        {R"({"a":[1,"x]"]},2)", 0, 16, 14},
        {R"("a\"b\\",1)", 0, 16, 8},
        {"12 ,3", 0, 16, 3},       // a scalar's trailing blanks are its own
        {"[1, true}", 4, 16, 8},   // the enclosing container's end
        {"null", 0, 16, std::nullopt},
        {R"({"a":"open)", 0, 16, std::nullopt},
        {"[[[1]]]", 0, 3, 7},
        {"[[[1]]]", 0, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(value_end(c.text, c.from, c.max_depth), c.end);
    }
}

}  // namespace
}  // namespace zelvor::base::json
