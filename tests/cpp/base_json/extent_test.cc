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

TEST(PieceStarts, BeginAtTheMarkerAfterEachShare) {
    // Elements of 11 bytes: ",\n  {" begins each one after the first (at 11, 22, ...), its "{" at 15, 26, ...
    std::string text = "[\n  {\"a\":1}";
    for (int i = 0; i < 9; ++i) text += ",\n  {\"a\":1}";
    text += "\n]";
    const std::string marker = ",\n  {";
    struct Case {
        std::size_t first, end, parts;
        std::vector<std::size_t> starts;
    };
    const std::size_t size = text.size();
    const Case cases[] = {
        {4, size, 1, {4}},
        {4, size, 2, {4, 70}},
        {4, size, 3, {4, 48, 81}},
        {4, size, 100, {4, 15, 26, 37, 48, 59, 70, 81, 92, 103}},  // never two in one element
        {4, 50, 4, {4, 26, 37, 48}},  // the marker must begin before the end
        {4, 4, 4, {4}},
        {60, size, 2, {60, 92}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " " << c.end << " " << c.parts);
        EXPECT_EQ(piece_starts(text, marker, c.first, c.end, c.parts), c.starts);
    }
    EXPECT_EQ(piece_starts("[1, 2, 3]", marker, 1, 8, 4), std::vector<std::size_t>{1});  // no marker at all
}

}  // namespace
}  // namespace zelvor::base::json
