/*
 * Checks the JSON form of trace events, the helpers that pull keys and artifact addresses out of
 * metadata, and the in-memory sink that stores events in blocks. The tests start from one small
 * event and change the fields they care about. Two readers are compared: a full one that accepts
 * several spellings, and a quick one that takes only the writer's own layout and otherwise
 * declines, leaving the text to the full reader. The quick reader can also produce blocks, which
 * the sink takes over whole. Views taken from a sink must stay valid and unchanged after it
 * records more, is replaced or is destroyed.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "core/trace/trace.h"

namespace zelvor::core::trace {
namespace {

namespace json = base::json;
using nlohmann::json_literals::operator""_json;

// Leaves schema, kind, both lists and details at their defaults. The first test depends on this:
// the defaults must write as the v1 schema and tool_execution, and the empty parts must not be
// written at all.
TraceEvent sample() {
    TraceEvent e;
    e.name = "read";
    e.success = true;
    e.exit_code = 0;
    e.duration_ms = 12;
    e.output_bytes = 34;
    return e;
}

TEST(TraceEventJson, WritesDeclaredOrderAndLeavesOutEmptyParts) {
    TraceEvent bare = sample();
    EXPECT_EQ(json::write(bare),
              R"({"schema":"zelvor.trace_event.v1","kind":"tool_execution","name":"read","success":true,)"
              R"("exit_code":0,"duration_ms":12,"output_bytes":34})");

    TraceEvent full = sample();
    full.kind = TraceEventKind::program_execution;
    full.metadata_keys = {"a", "b"};
    full.artifact_uris = {"u"};
    // step_count is given first but is written second, because nlohmann objects sort their keys.
    // The event's own fields keep their declared order, and the quick reader relies on that order.
    full.details = R"({"step_count":2,"failed_steps":null})"_json;
    EXPECT_EQ(json::write(full),
              R"({"schema":"zelvor.trace_event.v1","kind":"program_execution","name":"read","success":true,)"
              R"("exit_code":0,"duration_ms":12,"output_bytes":34,"metadata_keys":["a","b"],"artifact_uris":["u"],)"
              R"("details":{"failed_steps":null,"step_count":2}})");
}

TEST(TraceEventJson, ReadsBackWhatItWrites) {
    TraceEvent e = sample();
    e.metadata_keys = {"artifact"};
    e.artifact_uris = {"zelvor://tool-output/read/0000000000000001"};
    // Details may be any JSON value, so an array of mixed types has to survive the round trip as
    // well. The pretty form is read here, so the added whitespace must not matter.
    e.details = R"([1, "x"])"_json;
    auto back = json::read<TraceEvent>(json::write_pretty(e));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, e);
}

struct ReadCase {
    const char* text;
    std::optional<const char*> error;  // nullopt: must read
};

TEST(TraceEventJson, ReadRules) {
    // The schema text is not checked against the known version, since plain s reads. exit_code is
    // required while the lists and details are not, and a repeated key is an error instead of the
    // last one winning.
    const ReadCase cases[] = {
        // Missing lists and details read as empty; null details as absent; unknown keys ignored.
        {R"({"schema":"s","kind":"tool_execution","name":"n","success":false,"exit_code":1,"duration_ms":0,)"
         R"("output_bytes":5,"details":null,"extra":1})",
         std::nullopt},
        // The one-key object form of the kind.
        {R"({"schema":"s","kind":{"program_execution":null},"name":"n","success":false,"exit_code":1,)"
         R"("duration_ms":0,"output_bytes":5})",
         std::nullopt},
        {R"({"schema":"s","kind":"tool_execution","name":"n","success":false,"duration_ms":0,"output_bytes":5})",
         "missing field `exit_code`"},
        {R"({"schema":"s","kind":"shell","name":"n","success":false,"exit_code":1,"duration_ms":0,"output_bytes":5})",
         "unknown variant `shell`, expected `tool_execution` or `program_execution`"},
        {R"({"schema":"s","schema":"t","kind":"tool_execution","name":"n","success":false,"exit_code":1,)"
         R"("duration_ms":0,"output_bytes":5})",
         "duplicate field `schema`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = json::read<TraceEvent>(c.text);
        if (!c.error) {
            ASSERT_TRUE(got) << got.error().message();
            // These checks run for each case that must read, so they hold only while those cases
            // leave the lists out and details absent or null. A new case with filled lists needs
            // its own checks.
            EXPECT_TRUE(got->metadata_keys.empty());
            EXPECT_TRUE(got->artifact_uris.empty());
            EXPECT_FALSE(got->details.has_value());
        } else {
            ASSERT_FALSE(got);
            // Only part of the message is compared, so the reader is free to put a position or
            // other context around it.
            EXPECT_NE(got.error().message().find(*c.error), std::string::npos) << got.error().message();
        }
    }
}

TEST(TraceEventJson, OneBadElementFailsTheWholeList) {
    std::string good = json::write(sample());
    // The second element stops after kind and lacks the required fields. The list must fail as a
    // whole; returning the one good event would hide the loss.
    std::string text = "[" + good + R"(,{"schema":"s","kind":"tool_execution"}])";
    EXPECT_FALSE(json::read<std::vector<TraceEvent>>(text));
    auto ok = json::read<std::vector<TraceEvent>>("[" + good + "," + good + "]");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2u);
}

// The quick reader of lists as written either gives what the full reader gives or declines; it reads
// what this program writes, compact or pretty, and declines every other form.
TEST(WrittenEvents, ReadAsTheFullReaderOrDecline) {
    // These events sit at the edges of what the writer can produce: both ends of the int range,
    // the largest 64-bit count, a zero count, and details that are an object, a string and a
    // number.
    std::vector<TraceEvent> written;
    written.push_back(sample());
    TraceEvent full = sample();
    full.kind = TraceEventKind::program_execution;
    full.name = "mcp__srv__tool";
    full.success = false;
    // Written as a subtraction because 2147483648 does not fit an int, so negating it directly
    // would give a wider type.
    full.exit_code = -2147483647 - 1;
    full.duration_ms = 18446744073709551615u;
    full.output_bytes = 0;
    full.metadata_keys = {"artifact", "lines"};
    full.artifact_uris = {"zelvor://tool-output/read/0000000000000001", "u"};
    // The string inside holds a brace, an escaped quote and a bracket. A reader that finds the end
    // of details by counting brackets without tracking strings would stop too early here.
    full.details = R"({"failed_steps":[{"s":"x}\"]"}],"n":-1.5e3,"program_name":"p","step_count":2})"_json;
    written.push_back(full);
    TraceEvent scalar = sample();
    scalar.exit_code = 2147483647;
    scalar.details = nlohmann::json("text, with } and ]");
    written.push_back(scalar);
    TraceEvent number = sample();
    number.details = nlohmann::json(5);
    written.push_back(number);

    const std::string one = json::write(sample());
    const std::string head = R"({"schema":"s","kind":"tool_execution","name":"n","success":true,"exit_code":)";
    // Completes the head with a chosen spelling of the exit code, so the number cases differ in
    // nothing else. For example, 01 gives an exit_code of 01, which is not valid JSON.
    auto with_exit = [&](const std::string& exit) { return "[" + head + exit + R"(,"duration_ms":1,"output_bytes":2}])"; };
    std::string deep = "1";
    // Twenty nested arrays around a 1 are valid JSON, yet deep enough that the quick reader must
    // give up on them.
    for (int i = 0; i < 20; ++i) deep = "[" + deep + "]";
    struct Case {
        std::string text;
        bool quick;  // the quick reader reads it
    };
    // A row marked false asserts only that the quick reader declines; whether the full reader
    // accepts the text is not checked. The limits are tested one step outside: 2147483648 and
    // -2147483649 for the exit code, 18446744073709551616 for the duration. A name with raw or
    // escaped non-ASCII text is declined too.
    const Case cases[] = {
        {json::write_pretty(written), true},
        {json::write(written), true},
        {"[]", true},
        {" \n[ \t]\r\n", true},
        {"[" + one + "," + one + "]", true},
        {R"([{"schema":"s","kind":"tool_execution","name":"n","success":true,"exit_code":0,"duration_ms":1,)"
         R"("output_bytes":2,"metadata_keys":[],"details":null}])",
         true},
        // Forms the full reader reads in its own way.
        {R"([{"schema":"s","kind":"tool_execution","name":"a\"b","success":true,"exit_code":0,"duration_ms":1,"output_bytes":2}])",
         false},
        {R"([{"schema":"s","kind":"tool_execution","name":"\u00e9","success":true,"exit_code":0,"duration_ms":1,"output_bytes":2}])",
         false},
        {"[{\"schema\":\"s\",\"kind\":\"tool_execution\",\"name\":\"\xc3\xa9\",\"success\":true,\"exit_code\":0,"
         "\"duration_ms\":1,\"output_bytes\":2}]",
         false},
        {R"([{"kind":"tool_execution","schema":"s","name":"n","success":true,"exit_code":0,"duration_ms":1,"output_bytes":2}])",
         false},
        {R"([{"schema":"s","kind":"tool_execution","name":"n","success":true,"exit_code":0,"duration_ms":1,"output_bytes":2,"extra":1}])",
         false},
        {R"([{"schema":"s","kind":{"program_execution":null},"name":"n","success":true,"exit_code":0,"duration_ms":1,"output_bytes":2}])",
         false},
        {R"([{"schema":"s","kind":"tool_execution","name":"n","success":true,"exit_code":0,"duration_ms":1,"output_bytes":2,"details":)" +
             deep + "}]",
         false},
        {with_exit("-0"), false},
        // Texts the full reader refuses.
        {with_exit("1.0"), false},
        {with_exit("1e2"), false},
        {with_exit("01"), false},
        {with_exit("2147483648"), false},
        {with_exit("-2147483649"), false},
        {with_exit("+1"), false},
        {"[" + head + R"(0,"duration_ms":18446744073709551616,"output_bytes":2}])", false},
        {"[" + head + R"(0,"duration_ms":-1,"output_bytes":2}])", false},
        {R"([{"schema":"s","kind":"tool_execution","name":"n","success":true,"duration_ms":1,"output_bytes":2}])", false},
        {R"([{"schema":"s","schema":"s","kind":"tool_execution","name":"n","success":true,"exit_code":0,"duration_ms":1,"output_bytes":2}])",
         false},
        {R"([{"schema":"s","kind":"shell","name":"n","success":true,"exit_code":0,"duration_ms":1,"output_bytes":2}])", false},
        {R"([{"schema":"s","kind":"tool_execution","name":"n","success":yes,"exit_code":0,"duration_ms":1,"output_bytes":2}])", false},
        {R"([{"schema":"s","kind":"tool_execution","name":"n","success":true,"exit_code":0,"duration_ms":1,"output_bytes":2,"details":{"a":}}])",
         false},
        {R"([{"schema":"s","kind":"tool_execution","name":"n","success":true,"exit_code":0,"duration_ms":1,"output_bytes":2,"metadata_keys":null}])",
         false},
        {"[" + one + ",]", false},
        {"[" + one + "] x", false},
        {"[" + one, false},
        {json::write_pretty(written).substr(0, json::write_pretty(written).size() / 2), false},
        {"", false},
        {"\xef\xbb\xbf[]", false},
    };
    // Laid out in a sink's blocks, read in their places: the same events.
    auto in_blocks = [](std::string_view text) -> std::optional<std::vector<TraceEvent>> {
        auto blocks = read_written_event_blocks(text);
        if (!blocks) return std::nullopt;
        // The count is taken before the blocks are moved into the sink, since the moved-from
        // object may no longer report it.
        const std::size_t size = blocks->size();
        InMemoryTraceSink sink;
        sink.replace_blocks(std::move(*blocks));
        EXPECT_EQ(sink.view().size(), size);
        // The events are copied out into the returned vector, so the result does not depend on the
        // sink, which dies when the lambda returns.
        return sink.events();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto quick = read_written_events(c.text);
        auto whole = json::read<std::vector<TraceEvent>>(c.text);
        EXPECT_EQ(quick.has_value(), c.quick);
        // An absent result equals only another absent result, so this also demands that the block
        // reader decline exactly the texts the list reader declines.
        EXPECT_EQ(in_blocks(c.text), quick);
        if (quick) {
            ASSERT_TRUE(whole) << whole.error().message();
            EXPECT_EQ(*quick, *whole);
        }
    }
    // Agreement between the two readers would miss a mistake they share, so the result is also
    // compared with the events that were written.
    auto back = read_written_events(json::write_pretty(written));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, written);

    // Across blocks: more events than one block holds, and exactly two blocks' worth.
    for (std::size_t n : {TraceEventsView::kBlockSize * 2, TraceEventsView::kBlockSize * 2 + 3}) {
        std::vector<TraceEvent> many;
        for (std::size_t i = 0; i < n; ++i) {
            TraceEvent e = sample();
            // Each event gets its own number, so one that is lost, repeated or put in the wrong
            // place at a block boundary breaks the comparison.
            e.output_bytes = i;
            many.push_back(std::move(e));
        }
        EXPECT_EQ(in_blocks(json::write_pretty(many)), many);
    }
}

TEST(MetadataKeys, TopLevelObjectKeysOnly) {
    struct Case {
        std::optional<nlohmann::json> metadata;
        std::vector<std::string> keys;
    };
    // Only an object at the top has keys to give: an array holding an object yields none, and the
    // inner z is not listed. The keys come out sorted, so b before a in the text still gives a, b.
    const Case cases[] = {
        {std::nullopt, {}},
        {nlohmann::json(nullptr), {}},
        {nlohmann::json("text"), {}},
        {nlohmann::json(3), {}},
        {R"([{"a":1}])"_json, {}},
        {R"({"b":1,"a":{"z":{}}})"_json, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata ? c.metadata->dump() : "absent");
        EXPECT_EQ(metadata_keys(c.metadata), c.keys);
    }
}

TEST(CollectArtifactUris, WalksDepthFirstKeepingRepeats) {
    struct Case {
        nlohmann::json value;
        std::vector<std::string> uris;
    };
    // The walk does not remove repeats. In the second case the key a sorts before artifact_uri, so
    // a plain walk in key order would give inner first; the object's own address has to be taken
    // before its members are searched.
    const Case cases[] = {
        {R"({"artifact":{"artifact_uri":"u"},"x":[{"artifact_uri":"u"}]})"_json, {"u", "u"}},
        // An object's own member comes before the members it holds.
        {R"({"artifact_uri":"top","a":{"artifact_uri":"inner"}})"_json, {"top", "inner"}},
        // Non-string values add nothing by themselves but are searched.
        {R"({"artifact_uri":{"artifact_uri":"deep"}})"_json, {"deep"}},
        {R"({"artifact_uri":5})"_json, {}},
        {R"([{"artifact_uri":"a"},[{"artifact_uri":"b"}]])"_json, {"a", "b"}},
        {nlohmann::json("artifact_uri"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // The output starts with an entry already in it to show that the function appends and
        // leaves earlier results alone.
        std::vector<std::string> out = {"kept"};
        collect_artifact_uris(c.value, out);
        std::vector<std::string> want = {"kept"};
        want.insert(want.end(), c.uris.begin(), c.uris.end());
        EXPECT_EQ(out, want);
    }
}

TEST(ProgramTraceSummary, CopiesFourKeysOrNull) {
    // A value that is not an object gives the same four nulls as an object lacking the keys, so
    // readers of the summary can rely on all four being present. Other keys are dropped.
    EXPECT_EQ(program_trace_summary(nlohmann::json(7)),
              R"({"program_name":null,"success":null,"step_count":null,"failed_steps":null})"_json);
    EXPECT_EQ(program_trace_summary(R"({"program_name":"p","step_count":3,"other":1})"_json),
              R"({"program_name":"p","success":null,"step_count":3,"failed_steps":null})"_json);
    EXPECT_EQ(json::dump(program_trace_summary(R"({"success":true})"_json)),
              R"({"failed_steps":null,"program_name":null,"step_count":null,"success":true})");
}

TEST(InMemoryTraceSink, RecordsInOrderAndReplaces) {
    InMemoryTraceSink sink;
    EXPECT_TRUE(sink.events().empty());
    TraceEvent a = sample();
    TraceEvent b = sample();
    b.name = "write";
    sink.record(a);
    sink.record(b);
    EXPECT_EQ(sink.events(), (std::vector<TraceEvent>{a, b}));
    // Replacing discards what was recorded instead of adding to it, and an empty list, as below,
    // clears the sink.
    sink.replace_events({b});
    EXPECT_EQ(sink.events(), (std::vector<TraceEvent>{b}));
    sink.replace_events({});
    EXPECT_TRUE(sink.events().empty());
}

// Events fill blocks one after another; a view keeps reading what it saw while later events are
// recorded, after a replace and after the sink itself is gone, and every event is let go of once (a
// leak or a double free shows in the sanitizer builds).
TEST(InMemoryTraceSink, ViewsOutliveLaterEventsReplacesAndTheSink) {
    auto named = [](std::size_t i) {
        TraceEvent event = sample();
        // Forty extra characters push the name past the small-string buffer of the common standard
        // libraries, so each event owns heap memory and a missed or repeated destructor becomes
        // visible.
        event.name = "tool-" + std::to_string(i) + std::string(40, 'x');
        event.output_bytes = i;
        return event;
    };
    constexpr std::size_t kBlock = TraceEventsView::kBlockSize;
    // Declared outside the inner scope so that both views are read after the sink has been
    // destroyed.
    std::optional<TraceEventsView> early, later;
    {
        InMemoryTraceSink sink;
        // Fills the first block and three places of the second, so the early view ends in the
        // middle of a block. The next loop goes on in that same block and then puts one event into
        // a third.
        for (std::size_t i = 0; i < kBlock + 3; ++i) sink.record(named(i));
        early = sink.view();
        for (std::size_t i = kBlock + 3; i < 2 * kBlock + 1; ++i) sink.record(named(i));
        later = sink.view();
        ASSERT_EQ(sink.events().size(), 2 * kBlock + 1);
        std::vector<TraceEvent> replacement;
        // One and a half blocks, so the replacement ends inside a block and the record that
        // follows must continue from there. Numbering from 1000 makes the new first event differ
        // from the old event 0.
        for (std::size_t i = 0; i < kBlock * 3 / 2; ++i) replacement.push_back(named(1000 + i));
        sink.replace_events(std::move(replacement));
        sink.record(named(5000));
        const std::vector<TraceEvent> now = sink.events();
        ASSERT_EQ(now.size(), kBlock * 3 / 2 + 1);
        EXPECT_EQ(now.front(), named(1000));
        // The first event of the second block, where an error in splitting the index into block
        // and offset would show.
        EXPECT_EQ(now[kBlock], named(1000 + kBlock));
        EXPECT_EQ(now.back(), named(5000));
    }
    // The early view keeps the size it was taken with, although later events went into the block
    // it shares with the sink.
    ASSERT_EQ(early->size(), kBlock + 3);
    ASSERT_EQ(later->size(), 2 * kBlock + 1);
    for (std::size_t i = 0; i < early->size(); ++i) EXPECT_EQ((*early)[i], named(i)) << i;
    // to_vector takes a starting index. The view holds 2 * kBlock + 1 events, so starting at 2 *
    // kBlock leaves exactly one, the event alone in the third block.
    EXPECT_EQ(later->to_vector(kBlock * 2), std::vector<TraceEvent>{named(2 * kBlock)});
    // This event was the first one recorded after the early view was taken, into the block where
    // that view ends, so only the later view may reach it.
    EXPECT_EQ((*later)[kBlock + 3], named(kBlock + 3));
}

}  // namespace
}  // namespace zelvor::core::trace
