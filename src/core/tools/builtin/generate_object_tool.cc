/*
 * Has a language model produce a JSON object for a schema given in the call, and returns it as
 * JSON text together with the mode used and the number of repair rounds. execute runs
 * argument_problem first, because request_from relies on those checks having passed. It then
 * awaits streaming or blocking generation, depending on whether the context carries a stream
 * sender. Both ways end in the same result variable and share the reporting code. The only state
 * is the client, shared with whoever created the tool.
 */
#include "core/tools/builtin/generate_object_tool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/util/unicode.h"
#include "base/util/utf8.h"
#include "core/llm/client.h"
#include "core/llm/structured_output.h"
#include "core/tools/builtin/tool_args.h"

namespace zelvor::core::tools::builtin {
namespace {

using base::Error;
using base::Result;
using Json = nlohmann::json;
namespace structured = llm::structured;

constexpr std::string_view kGenerateObjectToolDescription =
    "Generate a JSON object that strictly conforms to a provided JSON Schema. Use when you need structured output: "
    "extracting fields from text, classifying data, converting natural language to typed records, or producing "
    "machine-readable results. Returns the validated object on success.";

// Counts characters, not bytes: a name of 64 two-byte letters is kept whole at 128 bytes.
constexpr std::size_t kMaxSchemaNameChars = 64;
constexpr std::uint64_t kDefaultRepairAttempts = 2;
constexpr std::uint64_t kMaxRepairAttempts = 5;

// Describes the arguments to the model. The default and the maximum for repairs come from the
// constants that request_from applies, but the "(0-5)" in the description is plain text and has to
// be changed by hand along with kMaxRepairAttempts.
Json schema() {
    auto prop = [](std::string_view type, std::string_view description) {
        return Json{{"type", type}, {"description", description}};
    };
    Json schema_name = prop("string", "Short name for the schema (used internally for tool naming)");
    schema_name["default"] = "result";
    Json mode = prop("string",
                     "Output mode. 'auto' selects the best mode for the provider. 'tool' uses tool-calling (most "
                     "reliable cross-provider). 'strict' uses OpenAI native JSON schema. 'json' uses json_object "
                     "mode. 'prompt' appends schema to prompt.");
    mode["default"] = "auto";
    mode["enum"] = {"auto", "strict", "json", "tool", "prompt"};
    Json repairs = prop("integer", "Maximum repair attempts if output fails validation (0-5)");
    repairs["default"] = kDefaultRepairAttempts;
    repairs["minimum"] = 0;
    repairs["maximum"] = kMaxRepairAttempts;
    Json properties = {
        {"schema", prop("object", "JSON Schema that the output object must conform to")},
        {"schema_name", std::move(schema_name)},
        {"schema_description", prop("string", "Optional description of what the schema represents")},
        {"prompt", prop("string", "The prompt describing what object to generate or extract")},
        {"system", prop("string", "Optional system prompt to guide generation")},
        {"mode", std::move(mode)},
        {"max_repair_attempts", std::move(repairs)},
    };
    return Json{{"type", "object"},
                {"required", {"schema", "prompt"}},
                {"additionalProperties", false},
                {"properties", std::move(properties)}};
}

// The argument checks, each with the message the model reads; nullopt when the call may go on.
std::optional<std::string> argument_problem(const Json& args) {
    // Arguments that are not an object at all get the same message as a missing schema.
    const bool is_object = args.is_object();
    auto found = is_object ? args.find("schema") : args.end();
    if (!is_object || found == args.end()) return "'schema' parameter is required";
    if (!found->is_object()) return "'schema' must be a JSON object (a valid JSON Schema)";
    std::optional<std::string> prompt = string_arg(args, "prompt");
    if (!prompt || prompt->empty()) return "'prompt' parameter is required and must be non-empty";
    // One of these keys at the top level is enough, and its value is not looked at. {"type":
    // "object"} passes, while {} or a schema holding only "description" is refused.
    for (std::string_view key : {"type", "properties", "anyOf", "oneOf", "enum"}) {
        if (found->contains(key)) return std::nullopt;
    }
    return "'schema' should contain at least one of: type, properties, anyOf, oneOf, or enum";
}

// Call only after argument_problem returned nullopt: the prompt is dereferenced and the schema
// fetched without a further check.
structured::StructuredRequest request_from(const Json& args) {
    structured::StructuredRequest request;
    request.prompt = *string_arg(args, "prompt");
    request.schema_name = sanitize_schema_name(string_arg(args, "schema_name").value_or("result"));
    request.system = string_arg(args, "system");
    request.schema_description = string_arg(args, "schema_description");
    request.schema = args.at("schema");
    // The tool offers only two ways of asking: prompt mode when named exactly, tool calling otherwise.
    request.mode = string_arg(args, "mode") == std::optional<std::string>("prompt") ? structured::StructuredMode::prompt
                                                                                    : structured::StructuredMode::tool;
    const std::uint64_t repairs = count_arg(args, "max_repair_attempts").value_or(kDefaultRepairAttempts);
    // The limit is applied before the cast, so a large number cannot wrap in eight bits: 9 and 256
    // both become 5, whereas a bare cast would turn 256 into 0.
    request.max_repair_attempts = static_cast<std::uint8_t>(std::min(repairs, kMaxRepairAttempts));
    return request;
}

class GenerateObjectTool final : public Tool {
public:
    explicit GenerateObjectTool(std::shared_ptr<llm::LlmClient> client) : client_(std::move(client)) {}

    std::string name() const override { return "generate_object"; }
    std::string description() const override { return std::string(kGenerateObjectToolDescription); }
    nlohmann::json parameters() const override { return schema(); }

    rt::Task<Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        if (std::optional<std::string> problem = argument_problem(args)) co_return ToolOutput::error(std::move(*problem));
        structured::StructuredRequest request = request_from(args);

        // Gives the variable a value before the branches, each of which overwrites it.
        Result<structured::StructuredResult> result = Error("structured generation did not run");
        if (context.stream_tx) {
            // Progress never waits: a chunk that finds the channel full or closed is dropped.
            ToolStreamSender sender = *context.stream_tx;
            // The callback holds its own copy of the sender, so it does not refer to this frame or
            // to the context.
            structured::PartialCallback on_partial = [sender](const nlohmann::json& object) {
                std::string chunk;
                try {
                    // dump throws when a string is not valid UTF-8. That chunk is skipped, so a
                    // partial object that cannot be written as text does not break off the
                    // generation.
                    chunk = Json{{"final", false}, {"object_partial", object}}.dump();
                } catch (const Json::exception&) {
                    return;
                }
                base::Result<void> sent = sender.try_send(ToolStreamEvent::output_delta(std::move(chunk)));
                (void)sent;
            };
            auto streaming = structured::generate_streaming(client_, std::move(request), std::move(on_partial));
            result = co_await std::move(streaming);
        } else {
            auto blocking = structured::generate_blocking(client_, std::move(request));
            result = co_await std::move(blocking);
        }
        // A failed generation is a ToolOutput whose message the model reads. The serialization
        // failure below is the one case that uses the Error side of the Result instead.
        if (!result) co_return ToolOutput::error(fmt::format("generate_object failed: {}", result.error().message()));

        // request_from picks only prompt or tool, so two names are enough here.
        const char* mode = result->mode_used == structured::StructuredMode::prompt ? "prompt" : "tool";
        try {
            // A result reads like {"mode_used":"tool","object":{"a":1},"repair_rounds":0}. Its
            // keys differ from those of a progress chunk, which carries "final" and
            // "object_partial".
            Json out = {{"mode_used", mode}, {"object", result->object}, {"repair_rounds", result->repair_rounds}};
            co_return ToolOutput::success(out.dump());
        } catch (const Json::exception& e) {
            co_return Error(fmt::format("Failed to serialize generate_object result: {}", e.what()));
        }
    }

private:
    std::shared_ptr<llm::LlmClient> client_;
};

}  // namespace

// Characters outside letters, digits, "_" and "-" are dropped, not replaced: "my schema!" becomes
// "myschema". A name with nothing left, such as "" or "!!", becomes "result", so the returned name
// is never empty.
std::string sanitize_schema_name(std::string_view name) {
    std::string out;
    std::size_t kept = 0;
    // The limit counts kept characters only, so 70 spaces followed by "a" still give "a".
    for (std::size_t pos = 0; pos < name.size() && kept < kMaxSchemaNameChars;) {
        const base::util::Utf8Unit unit = base::util::decode_utf8_unit(name, pos);
        // Bytes that do not decode are dropped like any other unwanted character, and pos moves on
        // by the unit's length either way. Letters beyond ASCII stay, copied with all their bytes.
        if (unit.valid && (unit.code_point == '_' || unit.code_point == '-' || base::util::is_alphanumeric(unit.code_point))) {
            out.append(name.substr(pos, unit.length));
            ++kept;
        }
        pos += unit.length;
    }
    return out.empty() ? "result" : out;
}

std::shared_ptr<Tool> make_generate_object_tool(std::shared_ptr<llm::LlmClient> client) {
    return std::make_shared<GenerateObjectTool>(std::move(client));
}

}  // namespace zelvor::core::tools::builtin
