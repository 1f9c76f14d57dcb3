// JSON-RPC envelopes and MCP payloads: exact written forms and the reading rules with their texts.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/mcp/manager.h"
#include "core/mcp/protocol.h"
#include "core/mcp/tool_wrapper.h"

namespace zelvor::core::mcp {
namespace {

// Compares whole written texts, so member order, omitted members and number forms all count.
// to_params turns a typed payload into JSON, JsonRpcRequest::make or JsonRpcNotification::make
// puts it in an envelope, and to_text writes the envelope out.
TEST(McpProtocol, WrittenForms) {
    // The envelope's members come in a fixed order, jsonrpc, id, method, params, while keys inside
    // params come out sorted, because nlohmann::json keeps object keys in order. That is why
    // capabilities comes before clientInfo and protocolVersion.
    EXPECT_EQ(to_text(JsonRpcRequest::make(1, "initialize", to_params(client_initialize_params()))),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"zelvor-code","version":"2.5.0"},"protocolVersion":"2024-11-05"}})");
    // Absent params leave the member out altogether; a written "params":null would fail this
    // comparison.
    EXPECT_EQ(to_text(JsonRpcRequest::make(2, "tools/list", std::nullopt)), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    EXPECT_EQ(to_text(JsonRpcNotification::make("notifications/initialized", std::nullopt)),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The keys are given out of order at both levels to show the sorting reaches nested objects:
    // z, a is written as a, z, and y, b as b, y. Each inner brace pair starts with a string, so
    // nlohmann::json builds objects here, not arrays.
    CallToolParams call{"echo", nlohmann::json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}};
    EXPECT_EQ(to_text(JsonRpcRequest::make(3, "tools/call", to_params(call))),
              R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"a":{"b":3,"y":2},"z":1},"name":"echo"}})");
    InitializeParams full = client_initialize_params();
    full.capabilities.roots = RootsCapability{true};
    // A capability without settings must still be written as an empty object, since its presence
    // is the message. A capability that is not set is left out, as the bare {} in the first
    // expectation shows.
    full.capabilities.sampling = SamplingCapability{};
    EXPECT_EQ(to_params(full)["capabilities"].dump(), R"({"roots":{"listChanged":true},"sampling":{}})");
}

// Each failing row pins the reader's full message with its position. The column is 1-based and
// names the last character read when the fault was found: in the id -1 row the digit 1 is column
// 24, and in the row without code the error object's closing brace is column 47.
TEST(McpProtocol, ResponseReadingTable) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    // The i32 row uses 2147483648, one more than the largest i32, so it fails on range and not on
    // type. The last row shows that surrounding whitespace and unknown members are accepted, while
    // a second value after the first is not.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":null,"result":null})", nullptr},
        {R"({"jsonrpc":"2.0","id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
        {R"({"jsonrpc":"2.0","id":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 25"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", "missing field `code` at line 1 column 47"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":2147483648,"message":"m"}})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 50"},
        {R"({"jsonrpc":"2.0","jsonrpc":"2.0"})", "duplicate field `jsonrpc` at line 1 column 26"},
        {R"({"jsonrpc":"2.0"} {})", "trailing characters at line 1 column 19"},
        {R"({"id":1})", "missing field `jsonrpc` at line 1 column 8"},
        {" {\"jsonrpc\":\"2.0\",\"extra\":[1,2]}\r\n", nullptr},
    };
    // An ASSERT that fails returns from the whole test, so the rows after it do not run; the trace
    // names the row that stopped it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_response(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << read.error().message();
            // Holds for each passing row because none carries a usable id or result: null reads
            // the same as a missing member. A new passing row with either one needs its own
            // checks.
            EXPECT_FALSE(read->id);
            EXPECT_FALSE(read->result);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
    // The notification reader passes over an id instead of rejecting it. Telling a server's
    // request from a notification is the work of read_incoming, which would class this same text
    // as a request.
    auto notification = read_notification(R"({"jsonrpc":"2.0","id":4,"method":"x"})");
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->method, "x");
    auto no_method = read_notification(R"({"jsonrpc":"2.0"})");
    ASSERT_FALSE(no_method);
    EXPECT_EQ(no_method.error().message(), "missing field `method` at line 1 column 17");
}

// These readers take JSON that is already parsed, so their messages carry no line or column,
// unlike those for text in the response table.
TEST(McpProtocol, PayloadReadingTable) {
    using nlohmann::json;
    struct Case {
        const char* what;
        json value;
        const char* error;  // nullptr: reads
    };
    // Null is not treated alike at every level: a null tools capability reads as if it were
    // absent, but a null listChanged inside a present one fails, because a boolean is required
    // there. Unknown capabilities such as experimental are passed over.
    const Case init[] = {
        {"empty capabilities", json::parse(R"({"protocolVersion":"x","capabilities":{},"serverInfo":{"name":"n","version":"v"}})"), nullptr},
        {"tools null", json::parse(R"({"protocolVersion":"x","capabilities":{"tools":null,"experimental":{}},"serverInfo":{"name":"n","version":"v"}})"), nullptr},
        {"listChanged null", json::parse(R"({"protocolVersion":"x","capabilities":{"tools":{"listChanged":null}},"serverInfo":{"name":"n","version":"v"}})"),
         "invalid type: null, expected a boolean"},
        {"no serverInfo", json::parse(R"({"protocolVersion":"x","capabilities":{}})"), "missing field `serverInfo`"},
    };
    for (const Case& c : init) {
        SCOPED_TRACE(c.what);
        auto read = read_initialize_result(c.value);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << read.error().message();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
    // inputSchema must be present but may be null, so a null schema reads and a missing one fails.
    // A nextCursor of the wrong type does not fail the list.
    const Case tools[] = {
        {"null schema kept", json::parse(R"({"tools":[{"name":"t","description":null,"inputSchema":null}]})"), nullptr},
        {"no schema", json::parse(R"({"tools":[{"name":"t"}]})"), "missing field `inputSchema`"},
        {"tools null", json::parse(R"({"tools":null})"), "invalid type: null, expected a sequence"},
        {"cursor not a text", json::parse(R"({"tools":[{"name":"t","inputSchema":null}],"nextCursor":5})"), nullptr},
    };
    for (const Case& c : tools) {
        SCOPED_TRACE(c.what);
        auto read = read_list_tools_result(c.value);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << read.error().message();
            // The three checks run for each passing row, so such a row needs at least one tool,
            // whose description is null or missing and whose schema is null. A row with a text
            // cursor would break the last check.
            EXPECT_FALSE(read->tools[0].description);
            EXPECT_TRUE(read->tools[0].inputSchema.is_null());
            EXPECT_FALSE(read->next_cursor());  // the list ends there
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
    // An item is chosen by its type tag, so the tag is checked first: a missing or non-text tag
    // fails. An unknown tag such as audio reads, while image must still bring its mimeType. An
    // item may also be an array with the tag in front, as in ["text","hi"].
    const Case results[] = {
        {"empty", json::parse(R"({"content":[]})"), nullptr},
        {"audio", json::parse(R"({"content":[{"type":"audio","data":"x"}]})"), nullptr},
        {"tag not a text", json::parse(R"({"content":[{"type":7}]})"), "invalid type: integer `7`, expected variant identifier"},
        {"no tag", json::parse(R"({"content":[{"text":"x"}]})"), "missing field `type`"},
        {"image without type", json::parse(R"({"content":[{"type":"image","data":"x"}]})"), "missing field `mimeType`"},
        {"resource blob", json::parse(R"({"content":[{"type":"resource","resource":{"uri":"u","blob":"b"}}]})"), nullptr},
        {"array text", json::parse(R"({"content":[["text","hi"]]})"), nullptr},
    };
    for (const Case& c : results) {
        SCOPED_TRACE(c.what);
        auto read = read_call_tool_result(c.value);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << read.error().message();
            // No passing row carries isError, and leaving it out must not mark the result as an
            // error.
            EXPECT_FALSE(read->isError);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
}

// Kinds the client does not know read as what they are and what names them; known kinds keep their rules.
TEST(McpProtocol, ContentKindsTheClientDoesNotKnowStillRead) {
    auto read = read_call_tool_result(nlohmann::json::parse(R"({"content":[
        {"type":"text","text":"before"},
        {"type":"audio","data":"UklGRg==","mimeType":"audio/wav"},
        {"type":"resource_link","uri":"file:///srv/report.pdf","name":"report","mimeType":"application/pdf"},
        {"type":"hologram","mimeType":7,"uri":null},
        ["future","x"],
        {"type":"text","text":"after"}]})"));
    ASSERT_TRUE(read) << read.error().message();
    // Unknown items are neither dropped nor merged, so the indexes below match the order in the
    // input.
    ASSERT_EQ(read->content.size(), 6u);
    // std::get throws if the item was read as another alternative, so each of these lines also
    // checks that the item became OtherContent.
    EXPECT_EQ(std::get<OtherContent>(read->content[1]).mimeType, "audio/wav");
    EXPECT_EQ(std::get<OtherContent>(read->content[2]).uri, "file:///srv/report.pdf");
    EXPECT_EQ(std::get<OtherContent>(read->content[3]).type, "hologram");
    // A mimeType of the wrong type, here the number 7, is treated as missing instead of failing
    // the item.
    EXPECT_FALSE(std::get<OtherContent>(read->content[3]).mimeType);
    EXPECT_EQ(std::get<OtherContent>(read->content[4]).type, "future");
    // An unknown item is shown by its type plus the best detail it has: the uri if there is one,
    // otherwise the mimeType, otherwise nothing. The resource_link has both and shows its uri; the
    // hologram has neither in usable form and shows only its type. Items are joined by single
    // newlines.
    EXPECT_EQ(tool_result_to_string(*read),
              "before\n[audio: audio/wav]\n[resource_link: file:///srv/report.pdf]\n[hologram]\n[future]\nafter");
    // Text read from a line keeps the reader's positions for a broken known kind.
    auto broken = base::json::read<CallToolResult>(R"({"content":[{"type":"audio"},{"type":"image","data":"x"}]})");
    ASSERT_FALSE(broken);
    // Column 56 is the closing brace of the image item. The unknown audio item before it was
    // passed without an error and did not disturb the position count.
    EXPECT_EQ(broken.error().message(), "missing field `mimeType` at line 1 column 56");
    auto twice = base::json::read<CallToolResult>(R"({"content":[{"type":"audio","type":"text"}]})");
    ASSERT_FALSE(twice);
    // A repeated tag is the tagged reader's to judge, and it fails the item.
    EXPECT_EQ(twice.error().message(), "unknown variant `audio`, expected one of `text`, `image`, `resource` at line 1 column 42");
}

// Only a response answers a request: a message naming a method is the server's request (with an id) or
// a notification (without), whatever id it carries.
TEST(McpProtocol, IncomingMessagesAreToldApartByTheirMembers) {
    // The order of the first three values must match the alternatives of the variant read_incoming
    // returns, because the loop compares them with index(). Keep fails last, since it stands for
    // no alternative.
    enum Kind { response, notification, request, fails };
    struct Case {
        const char* text;
        Kind kind;
    };
    // A method outweighs a result, so the row with both is a request. An id of 0 counts as an id,
    // but a null one does not, which makes that row a notification. With neither method, result
    // nor error the message fails here, and a result that is null still counts as present.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", response},
        {R"({"jsonrpc":"2.0","id":3,"result":null})", response},
        {R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"m"}})", response},
        {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", request},
        {R"({"method":"ping","jsonrpc":"2.0","id":0})", request},
        {R"({"jsonrpc":"2.0","id":"s-1","method":"sampling/createMessage","params":{}})", request},
        {R"({"jsonrpc":"2.0","id":3,"method":"ping","result":{}})", request},
        {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", notification},
        {R"({"jsonrpc":"2.0","id":null,"method":"x"})", notification},
        {R"({"jsonrpc":"2.0","id":3})", fails},
        {R"({"jsonrpc":"2.0","id":3,"method":5})", fails},
        {R"({"id":3,"result":{}})", fails},
        {R"([1])", fails},
        {R"(not json)", fails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_incoming(c.text);
        if (c.kind == fails) {
            EXPECT_FALSE(read);
            // A failed read holds no message, so the index check below must be skipped.
            continue;
        }
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->index(), static_cast<std::size_t>(c.kind));
    }
    auto missing = read_incoming(R"({"id":1,"result":{}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `jsonrpc` at line 1 column 20");
}

// Runs the client's path for a server's request: read_incoming sorts the text,
// answer_server_request builds the reply and to_text writes it.
TEST(McpProtocol, ServerRequestsAreAnswered) {
    struct Case {
        const char* request;
        const char* answer;
    };
    // The id comes back with its own type, so "p" stays a string and 0 stays a number. Only ping
    // gets a result; method names are matched by case, so Ping gets -32601 like the other
    // unsupported ones.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", R"({"jsonrpc":"2.0","id":0,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"_meta":{}}})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"sampling/createMessage","params":{"messages":[]}})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"elicitation/create"})",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"roots/list"})",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found"}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"Ping"})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto read = read_incoming(c.request);
        ASSERT_TRUE(read) << read.error().message();
        // std::get throws if the text was not sorted as a server request, so this line depends on
        // the sorting rules checked in the test above.
        EXPECT_EQ(to_text(answer_server_request(std::get<JsonRpcServerRequest>(*read))), c.answer);
    }
    // Refusing them all, the client declares no capability a server could count on.
    EXPECT_EQ(to_params(client_initialize_params())["capabilities"], nlohmann::json::object());
}

// Conversion does not fail on odd input: fields of the wrong type fall back to defaults, and what
// cannot be matched becomes Unknown with its method and params kept.
TEST(McpProtocol, NotificationConversionTable) {
    using N = McpNotification;
    auto convert = [](const char* method, std::optional<nlohmann::json> params) {
        return N::from_json_rpc(JsonRpcNotification::make(method, std::move(params)));
    };
    // The list_changed kinds carry no data, so even params that are not an object are ignored.
    EXPECT_EQ(convert("notifications/tools/list_changed", nlohmann::json(5)), N{N::ToolsListChanged{}});
    EXPECT_EQ(convert("notifications/resources/list_changed", std::nullopt), N{N::ResourcesListChanged{}});
    EXPECT_EQ(convert("notifications/prompts/list_changed", std::nullopt), N{N::PromptsListChanged{}});
    // A level that is not text becomes "info", but an empty text level is kept as it is in the
    // next case. There the missing data becomes JSON null, while a missing logger stays unset
    // here.
    EXPECT_EQ(convert("notifications/message", nlohmann::json{{"level", 3}, {"data", "text"}}),
              (N{N::LogMessage{"info", std::nullopt, "text"}}));
    EXPECT_EQ(convert("notifications/message", nlohmann::json{{"level", ""}, {"logger", "l"}}),
              (N{N::LogMessage{"", "l", nullptr}}));
    // A log message without params has nothing to read, so it becomes Unknown and not a LogMessage
    // filled with defaults.
    EXPECT_EQ(convert("notifications/message", std::nullopt), (N{N::Unknown{"notifications/message", std::nullopt}}));
    // A numeric progressToken is not turned into text: 7 reads as an empty token. The integer
    // progress 5 is widened to 5.0.
    EXPECT_EQ(convert("notifications/progress", nlohmann::json{{"progressToken", 7}, {"progress", 5}}),
              (N{N::Progress{"", 5.0, std::nullopt}}));
    EXPECT_EQ(convert("notifications/progress", nlohmann::json{{"progressToken", "t"}, {"progress", 0.5}, {"total", 2}}),
              (N{N::Progress{"t", 0.5, 2.0}}));
    EXPECT_EQ(convert("Notifications/Message", nlohmann::json::object()),
              (N{N::Unknown{"Notifications/Message", nlohmann::json::object()}}));
}

TEST(McpProtocol, TokenResponseReading) {
    auto full = read_token_response(R"({"access_token":"t","token_type":"bearer","expires_in":60,"scope":"x"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->access_token, "t");
    EXPECT_EQ(full->expires_in, 60u);
    // The reader also takes the fields by position in an array, with null for the optional ones.
    EXPECT_TRUE(read_token_response(R"(["t","bearer",null,null])"));
    // token_type is required, so an access_token alone does not read.
    EXPECT_FALSE(read_token_response(R"({"access_token":"t"})"));
    // A repeated key fails the read; neither the first nor the last value wins.
    EXPECT_FALSE(read_token_response(R"({"access_token":"t","access_token":"u","token_type":"b"})"));
}

}  // namespace
}  // namespace zelvor::core::mcp
