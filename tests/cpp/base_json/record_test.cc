// Records declared with field tables: reading from text and values, error texts, writing.
#include <cfloat>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"

// Declared the way other rooms declare their records, through the `zelvor::json` alias.
namespace zelvor::sample {
// The defaulted field stands between two required ones on purpose: a short array can then skip
// over it and fail at the required field behind it.
struct OAuth {
    std::string auth_url;
    std::vector<std::string> scopes;
    std::string redirect_uri;
    static constexpr auto fields = json::fields(
        json::required("auth_url", &OAuth::auth_url),
        json::with_default("scopes", &OAuth::scopes),
        json::required("redirect_uri", &OAuth::redirect_uri));
};
}  // namespace zelvor::sample

namespace zelvor::base::json {
namespace {

enum class Status { passed, failed, needs_review, skipped };
// The parameter has no name and serves just to pick the overload for the type. Names are matched
// to enumerators by position, so a new enumerator needs its name at the same place in this list.
constexpr auto json_enum(Status) { return enum_names<Status>("passed", "failed", "needs_review", "skipped"); }

// Two capitalised names: with exactly two, the error for an unknown name reads "`Public` or
// `Secret`" instead of "one of ...", and the capitals show that matching is case-sensitive.
enum class Level { Public, Secret };
constexpr auto json_enum(Level) { return enum_names<Level>("Public", "Secret"); }

// A single name gives the third wording of the unknown-name error, a plain "expected `query`". The
// type also serves as a map key.
enum class Lane { query };
constexpr auto json_enum(Lane) { return enum_names<Lane>("query"); }

// Required, defaulted, skip-when-empty and optional-with-default fields.
struct Check {
    std::string id;
    Status status = Status::passed;
    bool required = false;
    std::vector<std::string> tools;
    std::optional<std::string> risk;

    // The order here is the order of writing and of the elements in the array form. The last three
    // fields carry defaults, so an array may stop after status.
    static constexpr auto fields = json::fields(
        json::required("id", &Check::id),
        json::required("status", &Check::status),
        json::with_default("required", &Check::required),
        json::with_default("tools", &Check::tools).skip_empty(),
        json::optional("risk", &Check::risk).with_default());

    bool operator==(const Check&) const = default;
};

// Optional fields written as null; in the array form their elements are needed.
struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::optional<std::uint64_t> cache_read_tokens;
    std::optional<std::uint64_t> cache_write_tokens;

    // All five elements must be present in the array form, since an optional field without a
    // default may be null but not left out. In the object form the two optional keys may be
    // missing.
    static constexpr auto fields = json::fields(
        json::required("prompt_tokens", &Usage::prompt_tokens),
        json::required("completion_tokens", &Usage::completion_tokens),
        json::required("total_tokens", &Usage::total_tokens),
        json::optional("cache_read_tokens", &Usage::cache_read_tokens).write_null(),
        json::optional("cache_write_tokens", &Usage::cache_write_tokens).write_null());

    bool operator==(const Usage&) const = default;
};

// Numbers of every width, a float field and a name given explicitly.
struct Limits {
    std::uint64_t timeout_ms = 0;
    std::optional<std::size_t> batch_size;
    std::optional<std::uint32_t> max_depth;
    std::int32_t code = 0;
    // A value other than zero, so that a test can tell the member's own default from a float that
    // was merely zeroed.
    float ratio = 0.8f;
    double cost = 0;
    std::uint8_t small = 0;

    // Takes the place of the C++ type name in error texts: a wrong type is reported as "expected
    // struct HarnessConfig", not "struct Limits".
    static constexpr std::string_view json_name = "HarnessConfig";
    // The Usize hook on batch_size shows in the error text, which names usize where a plain 64-bit
    // field says u64.
    static constexpr auto fields = json::fields(
        json::required("timeout_ms", &Limits::timeout_ms),
        json::optional("batch_size", &Limits::batch_size).with<Usize>(),
        json::optional("max_depth", &Limits::max_depth),
        json::with_default("code", &Limits::code),
        json::with_default("ratio", &Limits::ratio),
        json::with_default("cost", &Limits::cost),
        json::with_default("small", &Limits::small));
};

struct Task {
    std::string title;
    static constexpr auto fields = json::fields(json::required("title", &Task::title));
    bool operator==(const Task&) const = default;
};

// Nested records, lists, maps, free-form values and an alias.
struct Board {
    std::string id;
    Usage usage;
    std::vector<Task> tasks;
    std::map<std::string, std::uint32_t> counts;
    std::map<Lane, Level> levels;
    nlohmann::json extra;
    std::optional<nlohmann::json> meta;

    // The alias is for reading; tasks is written under its own name, and errors use that name as
    // well. Levels disappears from the output when empty, whereas empty tasks and counts are still
    // written.
    static constexpr auto fields = json::fields(
        json::required("id", &Board::id),
        json::required("usage", &Board::usage),
        json::with_default("tasks", &Board::tasks).alias("todos"),
        json::with_default("counts", &Board::counts),
        json::with_default("levels", &Board::levels).skip_empty(),
        json::required("extra", &Board::extra),
        json::optional("meta", &Board::meta));
};

// Returns the message without its position, for tests where the column is beside the point. If the
// payload is missing, the prefix makes the comparison fail with a readable text instead of
// dereferencing null.
std::string message_of(const Error& e) {
    const ReadError* r = e.find<ReadError>();
    return r != nullptr ? r->message : "(no ReadError payload) " + e.message();
}

TEST(Record, ReadsKeysInAnyOrderAndWritesInDeclaredOrder) {
    const char* forward = R"({"id":"c1","status":"failed","required":true,"tools":["grep"],"risk":"r"})";
    const char* backward = R"({"risk":"r","tools":["grep"],"required":true,"status":"failed","id":"c1"})";
    for (const char* text : {forward, backward}) {
        SCOPED_TRACE(text);
        auto got = read<Check>(text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, (Check{"c1", Status::failed, true, {"grep"}, "r"}));
        // Both inputs must come out as the forward text: the writer follows the field table, not
        // the order in which the keys arrived.
        EXPECT_EQ(write(*got), forward);
    }
}

TEST(Record, ArrayFormInDeclaredOrder) {
    auto full = read<Check>(R"(["c1", "failed", true, ["grep"], "r"])");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(*full, (Check{"c1", Status::failed, true, {"grep"}, "r"}));

    // Fields with defaults may be cut off the end.
    auto short_form = read<Check>(R"(["c1", "skipped"])");
    ASSERT_TRUE(short_form) << short_form.error().message();
    // required, tools and risk are cut off and keep the defaults of a fresh Check.
    EXPECT_EQ(*short_form, (Check{"c1", Status::skipped, false, {}, std::nullopt}));
    EXPECT_EQ(write(*short_form), R"({"id":"c1","status":"skipped","required":false})");

    // Optional fields without a default need their element; null makes them absent.
    auto usage = read<Usage>("[1, 2, 3, null, 5]");
    ASSERT_TRUE(usage) << usage.error().message();
    EXPECT_EQ(*usage, (Usage{1, 2, 3, std::nullopt, 5}));

    // The array form works the same from a value already parsed, with the null moved to the last
    // field here.
    auto from_value_form = from_value<Usage>(nlohmann::json::parse("[1, 2, 3, 4, null]"));
    ASSERT_TRUE(from_value_form) << from_value_form.error().message();
    EXPECT_EQ(*from_value_form, (Usage{1, 2, 3, 4, std::nullopt}));
}

TEST(Record, ShortArrayNamesTheFirstFieldWithoutDefault) {
    // The element of `scopes` (index 1) may be missing; the reader then stops at `redirect_uri`.
    auto got = read<sample::OAuth>(R"(["https://a"])");
    ASSERT_FALSE(got);
    // The reported length is the index of the field that could not be filled, not the number of
    // elements given: one element was read, index 1 was defaulted, index 2 failed. The bracket and
    // the 11 bytes of the quoted string make column 12, just before the closing bracket.
    EXPECT_EQ(got.error().message(), "invalid length 2, expected struct OAuth with 3 elements at line 1 column 12");
    auto full = read<sample::OAuth>(R"(["https://a", ["s"], "https://r"])");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->scopes, std::vector<std::string>{"s"});
}

TEST(Record, WritesOptionalFieldsAsNullOrNotAtAll) {
    Usage u{10, 20, 30, std::nullopt, 7};
    EXPECT_EQ(write(u),
              R"({"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"cache_read_tokens":null,"cache_write_tokens":7})");
    EXPECT_EQ(write(Check{"x", Status::needs_review, false, {}, std::nullopt}),
              R"({"id":"x","status":"needs_review","required":false})");
    // A null written for an unset optional reads back as unset, so the record survives the round
    // trip unchanged.
    auto back = read<Usage>(write(u));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, u);
}

TEST(Record, PrettyForm) {
    Board b;
    b.id = "b";
    b.usage = {1, 2, 3, std::nullopt, std::nullopt};
    b.tasks = {{"t1"}};
    // Both inner lists start with a string, so this is an object with the keys a and z. Free-form
    // objects are written in sorted key order, which is why "a" comes first below, unlike the
    // record's fields, which keep their declared order.
    b.extra = nlohmann::json{{"z", 1}, {"a", {1, 2}}};
    // Shows which fields drop out: levels is empty and skipped, meta is unset and absent. The
    // empty counts map stays, as {} on one line with no break inside.
    EXPECT_EQ(write_pretty(b),
              "{\n"
              "  \"id\": \"b\",\n"
              "  \"usage\": {\n"
              "    \"prompt_tokens\": 1,\n"
              "    \"completion_tokens\": 2,\n"
              "    \"total_tokens\": 3,\n"
              "    \"cache_read_tokens\": null,\n"
              "    \"cache_write_tokens\": null\n"
              "  },\n"
              "  \"tasks\": [\n"
              "    {\n"
              "      \"title\": \"t1\"\n"
              "    }\n"
              "  ],\n"
              "  \"counts\": {},\n"
              "  \"extra\": {\n"
              "    \"a\": [\n"
              "      1,\n"
              "      2\n"
              "    ],\n"
              "    \"z\": 1\n"
              "  }\n"
              "}");
}

// A record written with one member taken from elsewhere reads as the record holding that value: the
// field stays in its place and keeps its rules (skipped when empty, absent or null when unset).
TEST(Record, WritingWithAMemberHeldElsewhere) {
    const Check held{"held", Status::failed, true, {"bash", "read"}, "high"};
    // Compares two ways to the same text: writing the record with the value put in on the fly, and
    // writing a copy whose member was really assigned. The text is returned so that callers can
    // also check whether the key is there, since two equal texts alone would not show that.
    auto replaced = [](const Check& record, auto member, const auto& value) {
        std::string text;
        TextWriter w(text, TextWriter::Style::pretty);
        write_replacing(w, record, member, value);
        Check expected = record;
        expected.*member = value;
        EXPECT_EQ(text, write_pretty(expected));
        return text;
    };
    // The first field, a skipped-when-empty list given and given empty, an optional set and unset.
    EXPECT_NE(replaced(held, &Check::id, std::string("other")).find("\"other\""), std::string::npos);
    EXPECT_NE(replaced(Check{"x"}, &Check::tools, std::vector<std::string>{"a", "b"}).find("\"tools\""),
              std::string::npos);
    // The record's own list is not empty, so the key would appear if the skip rule looked at the
    // record instead of the value given.
    EXPECT_EQ(replaced(held, &Check::tools, std::vector<std::string>{}).find("\"tools\""), std::string::npos);
    // The same check for an optional: held has a risk, but the unset replacement decides, and the
    // key is left out.
    EXPECT_EQ(replaced(held, &Check::risk, std::optional<std::string>{}).find("\"risk\""), std::string::npos);
    (void)replaced(Check{"x"}, &Check::risk, std::optional<std::string>{"low"});

    // Only the member named, not every field of its type.
    {
        std::string text;
        TextWriter w(text);
        // The first three fields have the same type, so a match by type alone would write 9 in
        // several places. Just the second may change.
        write_replacing(w, Usage{1, 2, 3, std::nullopt, 5}, &Usage::completion_tokens, std::uint64_t{9});
        EXPECT_EQ(text, write(Usage{1, 9, 3, std::nullopt, 5}));
    }

    // A list of records.
    Board board;
    board.id = "b";
    board.tasks = {{"kept"}};
    std::string text;
    TextWriter w(text);
    write_replacing(w, board, &Board::tasks, std::vector<Task>{{"t1"}, {"t2"}});
    Board expected = board;
    expected.tasks = {{"t1"}, {"t2"}};
    EXPECT_EQ(text, write(expected));
    // The equality above would also hold if the old list had been written on both sides; this
    // makes sure that the replaced task is gone.
    EXPECT_EQ(text.find("kept"), std::string::npos);
}

TEST(Record, ToValueKeepsDeclaredOrderAndConvertsToSorted) {
    Usage u{1, 2, 3, std::nullopt, std::nullopt};
    // The ordered type is needed to see the declared order. Its text must equal that of write(),
    // which ties the two output routes together.
    nlohmann::ordered_json ordered = to_value(u);
    EXPECT_EQ(ordered.begin().key(), "prompt_tokens");
    EXPECT_EQ(dump(ordered), write(u));
    // Converting to the plain json type sorts the keys, since it keeps its objects in a sorted
    // map; cache_read_tokens moves to the front.
    nlohmann::json sorted = to_value(u);
    EXPECT_EQ(sorted.begin().key(), "cache_read_tokens");
    EXPECT_EQ(dump(sorted),
              R"({"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":2,"prompt_tokens":1,"total_tokens":3})");
}

TEST(Record, NestedListsMapsAndFreeFormValues) {
    // Mixes the forms in one text: usage and the second task as arrays, tasks under its alias, and
    // repeated keys. A repeat is refused for a declared field, but accepted inside a map, where
    // the last one wins, inside a free-form value, and among unknown keys, which are skipped
    // whatever they hold.
    const char* text = R"({
        "id": "b", "usage": [1, 2, 3, null, null], "todos": [{"title": "t1"}, ["t2"]],
        "counts": {"x": 1, "x": 2, "y": 3}, "levels": {"query": "Secret"},
        "extra": {"k": [1, {"n": null}], "k": 5}, "meta": null, "unknown": [1, 2, {"deep": true}],
        "unknown": "twice"
    })";
    auto got = read<Board>(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->tasks, (std::vector<Task>{{"t1"}, {"t2"}}));
    EXPECT_EQ(got->counts, (std::map<std::string, std::uint32_t>{{"x", 2}, {"y", 3}}));
    EXPECT_EQ(got->levels, (std::map<Lane, Level>{{Lane::query, Level::Secret}}));
    EXPECT_EQ(got->extra, (nlohmann::json{{"k", 5}}));  // free-form: the last duplicate wins
    EXPECT_FALSE(got->meta.has_value());              // null reads as absent
    // The output is in normal form: records as objects, the alias replaced by tasks, the repeated
    // count reduced to its last value, unknown keys dropped and the null meta left out.
    EXPECT_EQ(write(*got),
              R"({"id":"b","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":null,)"
              R"("cache_write_tokens":null},"tasks":[{"title":"t1"},{"title":"t2"}],"counts":{"x":2,"y":3},)"
              R"("levels":{"query":"Secret"},"extra":{"k":5}})");

    // A free-form member keeps any value, null included; an optional one with a value is written.
    auto with_meta = read<Board>(R"({"id":"b","usage":[1,2,3,null,null],"extra":null,"meta":{"b":1,"a":2}})");
    ASSERT_TRUE(with_meta) << with_meta.error().message();
    EXPECT_TRUE(with_meta->extra.is_null());
    // Extra was given as null and is written as null because it is required. The keys of meta come
    // out sorted, a before b, although the text had them the other way round.
    EXPECT_EQ(write(*with_meta),
              R"({"id":"b","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":null,)"
              R"("cache_write_tokens":null},"tasks":[],"counts":{},"extra":null,"meta":{"a":2,"b":1}})");
}

struct TextErrorCase {
    std::string input;
    std::string error;
};

// Positions: after a scalar that was read, before the bracket of a refused container, after the
// closing brace for a missing field, after the second key for a duplicate, before the closing
// bracket for a short array.
const TextErrorCase kUsageErrors[] = {
    {R"({"prompt_tokens":1})", "missing field `completion_tokens` at line 1 column 19"},
    {R"({"total_tokens":1})", "missing field `prompt_tokens` at line 1 column 18"},
    {R"({"prompt_tokens":1,"prompt_tokens":2})", "duplicate field `prompt_tokens` at line 1 column 34"},
    {R"({"prompt_tokens":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 20"},
    {R"({"prompt_tokens":[1]})", "invalid type: sequence, expected u64 at line 1 column 17"},
    {R"({"prompt_tokens":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
    {R"({"prompt_tokens":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
    {R"({"prompt_tokens":5000.0})", "invalid type: floating point `5000.0`, expected u64 at line 1 column 23"},
    {R"({"prompt_tokens":5e3})", "invalid type: floating point `5000.0`, expected u64 at line 1 column 20"},
    {R"({"prompt_tokens":null})", "invalid type: null, expected u64 at line 1 column 21"},
    {"[1, 2]", "invalid length 2, expected struct Usage with 5 elements at line 1 column 5"},
    {"[1, 2, 3]", "invalid length 3, expected struct Usage with 5 elements at line 1 column 8"},
    {"[1, 2, 3, null, null, 6]", "trailing characters at line 1 column 23"},
    {"\"usage\"", "invalid type: string \"usage\", expected struct Usage at line 1 column 7"},
    {"null", "invalid type: null, expected struct Usage at line 1 column 4"},
    {"{\n  \"prompt_tokens\": 1,\n  \"completion_tokens\": 2\n}", "missing field `total_tokens` at line 4 column 1"},
    {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3} {})", "trailing characters at line 1 column 60"},
};

// Worked columns: in {"prompt_tokens":1} the brace, the 15-byte key and the colon take 17 bytes,
// the digit is byte 18 and the closing brace 19, where the missing field is reported. A wrong list
// as the value stops at 17, before its bracket. Floating-point values are shown in a normal form,
// so 5e3 is quoted as 5000.0. An extra array element counts as trailing characters, at the column
// of that element.
TEST(RecordErrors, FromTextWithPositions) {
    for (const auto& c : kUsageErrors) {
        SCOPED_TRACE(c.input);
        auto got = read<Usage>(c.input);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
        EXPECT_EQ(got.error().kind(), ErrorKind::invalid_input);
    }
}

TEST(RecordErrors, FromValueWithoutPositions) {
    struct Case {
        nlohmann::json value;
        std::string error;
    };
    // A brace list holding one pair that starts with a string becomes an object, while {1, 2}
    // becomes a list. An overlong list has its own wording here, "expected fewer elements in
    // array", where reading from text speaks of trailing characters.
    const Case cases[] = {
        {nlohmann::json::object(), "missing field `prompt_tokens`"},
        {{{"prompt_tokens", -1}}, "invalid value: integer `-1`, expected u64"},
        {{{"prompt_tokens", 1.0}}, "invalid type: floating point `1.0`, expected u64"},
        {{1, 2}, "invalid length 2, expected struct Usage with 5 elements"},
        {{1, 2, 3, nullptr, nullptr, 6}, "invalid length 6, expected fewer elements in array"},
        {"x", "invalid type: string \"x\", expected struct Usage"},
        {true, "invalid type: boolean `true`, expected struct Usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto got = from_value<Usage>(c.value);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
        const ReadError* r = got.error().find<ReadError>();
        ASSERT_NE(r, nullptr);
        // A json value carries no text to point into, so the position must be unset rather than
        // filled with zeros.
        EXPECT_FALSE(r->position.has_value());
    }
}

TEST(RecordErrors, FirstMissingFieldInDeclaredOrder) {
    // Reported after the whole object was read, so a later type error comes first.
    auto missing = read<Board>(R"({"extra": 1})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(message_of(missing.error()), "missing field `id`");
    // The wrong type of tasks is met while the object is being read, whereas missing fields are
    // looked for at the end, so this error wins although id is missing too.
    auto typed = read<Board>(R"({"extra": 1, "tasks": 5})");
    ASSERT_FALSE(typed);
    EXPECT_EQ(message_of(typed.error()), "invalid type: integer `5`, expected a sequence");
}

TEST(RecordErrors, AliasCountsAsTheSameField) {
    auto both = read<Board>(R"({"id":"b","usage":[1,2,3,null,null],"extra":1,"tasks":[],"todos":[]})");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "duplicate field `tasks` at line 1 column 64");
}

struct NumberCase {
    std::string input;
    std::string error;  // empty: reads
};

// Pairs of neighbours pin each bound: 4294967295 fits u32 and 4294967296 does not, and likewise on
// both sides of i32. 18446744073709551616 is past 64 bits, so it arrives as a double and fails as
// a floating point type rather than as a value out of range. Integer fields refuse 3.0 although it
// is whole. [1, null, null] reads because the last four fields have defaults, while [1] stops at
// batch_size, index 1.
const NumberCase kNumberCases[] = {
    {R"({"timeout_ms":18446744073709551615})", ""},
    {R"({"timeout_ms":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    {R"({"timeout_ms":1,"batch_size":-1})", "invalid value: integer `-1`, expected usize"},
    {R"({"timeout_ms":1,"batch_size":"2"})", "invalid type: string \"2\", expected usize"},
    {R"({"timeout_ms":1,"batch_size":null})", ""},
    {R"({"timeout_ms":1,"max_depth":4294967295})", ""},
    {R"({"timeout_ms":1,"max_depth":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    {R"({"timeout_ms":1,"code":2147483647})", ""},
    {R"({"timeout_ms":1,"code":-2147483648})", ""},
    {R"({"timeout_ms":1,"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
    {R"({"timeout_ms":1,"code":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
    {R"({"timeout_ms":1,"code":3.0})", "invalid type: floating point `3.0`, expected i32"},
    {R"({"timeout_ms":1,"code":null})", "invalid type: null, expected i32"},  // a default does not admit null
    {R"({"timeout_ms":1,"small":256})", "invalid value: integer `256`, expected u8"},
    {R"({"timeout_ms":1,"ratio":"0.5"})", "invalid type: string \"0.5\", expected f32"},
    {R"({"timeout_ms":1,"cost":true})", "invalid type: boolean `true`, expected f64"},
    {R"({"timeout_ms":1,"ratio":1,"cost":-7})", ""},  // floats accept integers
    {R"([1, null, null])", ""},
    {R"([1])", "invalid length 1, expected struct HarnessConfig with 7 elements"},  // optional needs its element
    {R"("x")", "invalid type: string \"x\", expected struct HarnessConfig"},
    {R"([])", "invalid length 0, expected struct HarnessConfig with 7 elements"},
};

// Messages are compared without their positions, which the Usage table covers. An empty expected
// error marks a row that must read.
TEST(RecordErrors, IntegersAreRangeCheckedPerType) {
    for (const auto& c : kNumberCases) {
        SCOPED_TRACE(c.input);
        auto got = read<Limits>(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error().message();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(message_of(got.error()), c.error);
        }
    }
}

TEST(Record, NumbersKeepTheirValues) {
    auto got = read<Limits>(R"({"timeout_ms":18446744073709551615,"batch_size":7,"code":-5,"ratio":1,"cost":2.5})");
    ASSERT_TRUE(got) << got.error().message();
    // The largest unsigned value has to arrive exactly; on the way through a double it would be
    // rounded to 2^64.
    EXPECT_EQ(got->timeout_ms, UINT64_MAX);
    EXPECT_EQ(got->batch_size, 7u);
    EXPECT_FALSE(got->max_depth.has_value());
    EXPECT_EQ(got->code, -5);
    EXPECT_EQ(got->ratio, 1.0f);
    EXPECT_EQ(got->cost, 2.5);
    auto defaults = read<Limits>(R"({"timeout_ms":1})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->ratio, 0.8f);  // the member's own default
    // The float is written in its own shortest form, 0.8, not with the digits it gains when
    // widened to double. A whole double keeps its ".0", so it reads back as floating point. The
    // two unset optionals are left out.
    EXPECT_EQ(write(*defaults), R"({"timeout_ms":1,"code":0,"ratio":0.8,"cost":0.0,"small":0})");
}

struct EnumCase {
    std::string input;
    std::string error;  // empty: reads as Status::needs_review
};

// A name may also be given as an object with that name as its single key and null as its value.
// Hence {"passed": 1} fails on the value, while an empty object and one with two keys fail on the
// number of keys.
const EnumCase kEnumCases[] = {
    {R"("needs_review")", ""},
    {R"({"needs_review": null})", ""},
    {R"("Needs_review")", "unknown variant `Needs_review`, expected one of `passed`, `failed`, `needs_review`, `skipped`"},
    {R"({"nope": null})", "unknown variant `nope`, expected one of `passed`, `failed`, `needs_review`, `skipped`"},
    {R"({"passed": 1})", "invalid type: integer `1`, expected unit variant"},
    {R"({})", "invalid value: map, expected map with a single key"},
    {R"({"passed": null, "failed": null})", "invalid value: map, expected map with a single key"},
    {R"(3)", "invalid type: integer `3`, expected variant identifier"},
};

TEST(Enum, ReadsNamesExactly) {
    for (const auto& c : kEnumCases) {
        SCOPED_TRACE(c.input);
        auto got = read<Status>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, Status::needs_review);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(message_of(got.error()), c.error);
        }
    }
    auto two = read<Level>(R"("public")");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message(), "unknown variant `public`, expected `Public` or `Secret` at line 1 column 8");
    // Names are checked when used as map keys too. The first key is valid and the second differs
    // in case; column 20 is the closing quote of "Query".
    auto one = read<std::map<Lane, int>>(R"({"query": 1, "Query": 2})");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), "unknown variant `Query`, expected `query` at line 1 column 20");
    // From a value the wrong JSON type is named differently.
    auto number = from_value<Status>(nlohmann::json(3));
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().message(), "invalid type: integer `3`, expected string or map");
}

TEST(Enum, WritesNames) {
    EXPECT_EQ(write(Status::needs_review), "\"needs_review\"");
    EXPECT_EQ(write(std::vector<Level>{Level::Secret, Level::Public}), R"(["Secret","Public"])");
    EXPECT_EQ(enum_name(Status::skipped), "skipped");
    EXPECT_EQ(enum_from_name<Status>("failed"), Status::failed);
    // The lookup by name reports an unknown name as nullopt, with no error object, and is as
    // strict about case as the reader.
    EXPECT_EQ(enum_from_name<Status>("Failed"), std::nullopt);
}

// A reading hook: an odd text form with its own error.
struct Upper {
    static bool read(ValueRef v, std::string& out, ReadContext& c) {
        // The kind has to be checked before the loop asks for the string. Both failing paths
        // return what the context call gives, so the error is recorded at this value and the
        // caller learns that reading failed.
        if (v.kind() != Kind::string) return c.invalid_type(v, "an upper-case text");
        for (char ch : v.string()) {
            // Accepts A to Z and nothing else, so digits and blanks are refused too. An empty
            // string passes, since the loop then has nothing to reject.
            if (ch < 'A' || ch > 'Z') return c.fail(v, "input contains invalid characters");
        }
        // Assigned after the whole text has been checked, so a refused value leaves out as it was.
        out.assign(v.string());
        return true;
    }
    // The added "=" makes it visible in the output that the hook did the writing. Such text does
    // not read back, as "=" is outside the range that read() accepts.
    static void write(Writer& w, const std::string& s) { w.string("=" + s); }
};

// The hook is written for a plain std::string yet also serves the optional field. Null is dealt
// with before the hook is asked; the hook itself would refuse it as the wrong kind.
struct Tagged {
    std::string code;
    std::optional<std::string> alt;
    static constexpr auto fields = json::fields(
        json::required("code", &Tagged::code).with<Upper>(),
        json::optional("alt", &Tagged::alt).with<Upper>());
};

TEST(Record, HooksReadAndWriteOddFields) {
    auto good = read<Tagged>(R"({"code":"ABC","alt":null})");
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(good->code, "ABC");
    EXPECT_FALSE(good->alt.has_value());
    EXPECT_EQ(write(*good), R"({"code":"=ABC"})");
    auto bad = read<Tagged>(R"({"code":"AbC"})");
    ASSERT_FALSE(bad);
    // The hook's own message gets the position of the value: the brace, the key and the colon take
    // 8 bytes and "AbC" with its quotes 5 more, so the column is 13, the end of the string and not
    // the offending letter.
    EXPECT_EQ(bad.error().message(), "input contains invalid characters at line 1 column 13");
    auto wrong = read<Tagged>(R"({"code":"A","alt":7})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid type: integer `7`, expected an upper-case text at line 1 column 19");
}

struct Tree {
    // A vector may be declared with its element type still incomplete, which lets the record
    // contain itself. Nothing in the type limits its depth, so the reader and the writer have to.
    std::vector<Tree> children;
    static constexpr auto fields = json::fields(json::with_default("children", &Tree::children));
};

TEST(Record, DeepValuesAreRefusedNotOverflowed) {
    auto build = [](int depth) {
        nlohmann::json v = nlohmann::json::object();
        // Each step adds two levels, an object and the list inside it, around the previous value.
        // 60 steps give 121 nested containers with the innermost object, and 5000 give 10001. The
        // value is moved, not copied, so building stays cheap.
        for (int i = 0; i < depth; ++i) v = nlohmann::json{{"children", nlohmann::json::array({std::move(v)})}};
        return v;
    };
    EXPECT_TRUE(from_value<Tree>(build(60)));
    auto deep = from_value<Tree>(build(5000));
    ASSERT_FALSE(deep);
    // No position follows, because the value did not come from text.
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(Record, TooDeepARecursiveRecordIsRefusedByTheWriter) {
    Tree root;
    Tree* inner = &root;
    // emplace_back returns the new child, and inner steps down to it, making a single chain 200
    // records deep. Each list gets just one child, so no later insertion moves a record that inner
    // points to.
    for (int i = 0; i < 200; ++i) inner = &inner->children.emplace_back();
    Result<std::string> text = try_write(root);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), ErrorKind::invalid_input);
    // to_value() hands back the value itself and has no error result to return, so it reports the
    // same depth problem by throwing; try_write() above returns it instead.
    EXPECT_THROW((void)to_value(root), DepthError);
}

TEST(Record, A32BitFloatOutOfRangeIsAnInvalidValue) {
    struct Case {
        // Kept as text and pasted into the document, so that the reader gets the digits as
        // written, not a number already rounded by the compiler.
        std::string ratio;
        std::optional<float> read;  // nullopt: refused
    };
    const Case cases[] = {
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"3.5e38", std::nullopt},
        {"3.4028235e38", FLT_MAX},  // the largest float's own shortest form
        {"-3.4028235e38", -FLT_MAX},
        {"1e-50", 0.0f},  // below the smallest float: rounds to zero, as any reader does
        {"0.85", 0.85f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        auto got = read<Limits>(R"({"timeout_ms":1,"ratio":)" + c.ratio + "}");
        if (!c.read) {
            ASSERT_FALSE(got);
            // Builds the expected text from the input: the sign is taken from the first character,
            // and the digits are 3.5e38 for that one row and 1e300 for the other two. "-1e300"
            // thus expects "floating point `-1e300`". The message says invalid value, not invalid
            // type, as the kind of number is right and just its size is not.
            EXPECT_EQ(got.error().find<ReadError>()->message,
                      "invalid value: floating point `" + std::string(c.ratio.starts_with('-') ? "-" : "") +
                          (c.ratio.find("3.5") != std::string::npos ? "3.5e38" : "1e300") + "`, expected f32");
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->ratio, *c.read);
        }
    }
    // A 64-bit field takes the same number.
    auto wide = from_value<Limits>(nlohmann::json{{"timeout_ms", 1}, {"cost", 1e300}});
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->cost, 1e300);
}

}  // namespace
}  // namespace zelvor::base::json
