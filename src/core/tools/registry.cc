/*
 * Holds the tools by name, with their definitions and the defaults for a call, and runs a tool by
 * turning its output into a result that is cut to size, counted and traced. The tool map, the
 * definitions and the cached definition list change together under tools_mutex_; builtin names,
 * the default context, and the sink with the redaction have their own locks. Where both are
 * needed, tools_mutex_ is taken before builtin_mutex_. Tools are executed with no lock held, and
 * replaced or removed ones are released after unlocking, so their code cannot block the registry.
 */
#include "core/tools/registry.h"

#include <algorithm>
#include <mutex>

#include "base/log/log.h"
#include "core/telemetry/telemetry.h"

namespace zelvor::core::tools {
namespace {

constexpr std::string_view kRegistryLog = "zelvor_code_core::tools::registry";

// Fractions are dropped, so 1,999,999 ns counts as 1 ms; a negative span becomes 0 instead of
// wrapping to a huge unsigned value.
std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A tool's name, description and schema are fixed for its life (see Tool), so they are read once.
llm::ToolDefinition definition_of(const Tool& tool, const std::string& name) {
    return llm::ToolDefinition{name, tool.description(), tool.parameters()};
}

}  // namespace

ToolRegistry::ToolRegistry(const std::filesystem::path& workspace, std::uint64_t max_artifacts,
                           std::uint64_t max_bytes)
    : artifact_store_(ArtifactStore::with_limits(max_artifacts, max_bytes)),
      default_context_(workspace),
      sink_(std::make_shared<trace::InMemoryTraceSink>()) {}

std::shared_ptr<ToolRegistry> ToolRegistry::with_artifact_limits(const std::filesystem::path& workspace,
                                                                 std::uint64_t max_artifacts,
                                                                 std::uint64_t max_bytes) {
    return std::make_shared<ToolRegistry>(workspace, max_artifacts, max_bytes);
}

// Unlike a dynamic registration, this replaces whatever tool already has the name. A null tool is
// ignored.
void ToolRegistry::register_builtin(std::shared_ptr<Tool> tool) {
    if (!tool) return;
    std::string name = tool->name();
    llm::ToolDefinition definition = definition_of(*tool, name);  // assembled outside the locks
    std::shared_ptr<Tool> replaced;  // released after the locks
    // Both locks are held until the end, so no dynamic registration can come between reserving the
    // name and storing the tool.
    std::unique_lock tools_lock(tools_mutex_);
    std::unique_lock names_lock(builtin_mutex_);
    base::log::debug(kRegistryLog, "Registering builtin tool: {}", name);
    builtin_names_.insert(name);
    definitions_.insert_or_assign(name, std::move(definition));
    // The cached list no longer matches the tools; the next shared_definitions call rebuilds it.
    shared_definitions_.reset();
    // A null placeholder is inserted for a new name, so one exchange serves both cases and hands
    // back the old tool, if there was one. The name is moved from here, which is why its other
    // uses come first.
    auto [it, inserted] = tools_.try_emplace(std::move(name), nullptr);
    replaced = std::exchange(it->second, std::move(tool));
}

// The caller must hold tools_mutex_ exclusively. A refused or replaced tool is moved into dropped,
// not destroyed here, because its destructor would then run under that lock.
void ToolRegistry::file_dynamic_locked(std::string name, llm::ToolDefinition definition, std::shared_ptr<Tool> tool,
                                       std::vector<std::shared_ptr<Tool>>& dropped) {
    bool builtin;
    {
        std::shared_lock names_lock(builtin_mutex_);
        builtin = builtin_names_.contains(name);
    }
    if (builtin) {
        base::log::warn(kRegistryLog, "Rejected registration of tool '{}': cannot shadow builtin", name);
        dropped.push_back(std::move(tool));
        return;
    }
    base::log::debug(kRegistryLog, "Registering tool: {}", name);
    definitions_.insert_or_assign(name, std::move(definition));
    shared_definitions_.reset();
    auto [it, inserted] = tools_.try_emplace(std::move(name), nullptr);
    dropped.push_back(std::exchange(it->second, std::move(tool)));
}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
    if (!tool) return;
    std::vector<std::shared_ptr<Tool>> tools;
    tools.push_back(std::move(tool));
    register_tools(std::move(tools));
}

// The batch is stored under a single lock, so readers see none of it or the complete outcome.
// Refusing one name does not stop the others, and of two tools with the same name in a batch the
// later one stays.
void ToolRegistry::register_tools(std::vector<std::shared_ptr<Tool>> tools) {
    std::vector<std::pair<std::string, llm::ToolDefinition>> definitions;  // assembled outside the locks
    definitions.reserve(tools.size());
    for (const auto& tool : tools) {
        if (!tool) continue;
        std::string name = tool->name();
        llm::ToolDefinition definition = definition_of(*tool, name);
        definitions.emplace_back(std::move(name), std::move(definition));
    }
    std::vector<std::shared_ptr<Tool>> dropped;  // released after the lock
    dropped.reserve(tools.size());
    std::unique_lock tools_lock(tools_mutex_);
    // Counts only non-null tools, as the first loop did. For {A, null, B} there are two
    // definitions, and B takes index 1.
    std::size_t next = 0;
    for (auto& tool : tools) {
        if (!tool) continue;
        auto& [name, definition] = definitions[next++];
        file_dynamic_locked(std::move(name), std::move(definition), std::move(tool), dropped);
    }
    tools_lock.unlock();
}

// The returned pointer shares ownership, so a tool unregistered during a call lives until the
// caller lets go of it. An unknown name gives null.
std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
    std::shared_lock lock(tools_mutex_);
    auto it = tools_.find(std::string(name));
    return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> ToolRegistry::list() const {
    std::shared_lock lock(tools_mutex_);
    std::vector<std::string> names;
    names.reserve(tools_.size());
    for (const auto& [name, tool] : tools_) names.push_back(name);
    return names;
}

bool ToolRegistry::has_name_starting_with(std::string_view prefix) const {
    std::shared_lock lock(tools_mutex_);
    return std::any_of(tools_.begin(), tools_.end(), [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

std::vector<llm::ToolDefinition> ToolRegistry::definitions() const {
    std::shared_lock lock(tools_mutex_);
    std::vector<llm::ToolDefinition> out;
    out.reserve(tools_.size());
    // at() throws for a missing key, so each name in tools_ needs an entry in definitions_;
    // registering and unregistering update both under the same lock.
    for (const auto& [name, tool] : tools_) out.push_back(definitions_.at(name));
    return out;
}

// Answers from the cache under a shared lock when it can, and takes the exclusive lock only to
// build the list.
llm::ToolList ToolRegistry::shared_definitions() const {
    {
        std::shared_lock lock(tools_mutex_);
        if (shared_definitions_) return *shared_definitions_;
    }
    std::unique_lock lock(tools_mutex_);
    // Checked again because another thread may have built the list between the release of the
    // shared lock and this one.
    if (!shared_definitions_) {
        std::vector<llm::ToolDefinition> out;
        out.reserve(tools_.size());
        for (const auto& [name, tool] : tools_) out.push_back(definitions_.at(name));
        shared_definitions_.emplace(std::move(out));
    }
    return *shared_definitions_;
}

// An empty prefix matches every name, so it would remove all tools.
void ToolRegistry::unregister_by_prefix(std::string_view prefix) {
    unregister_if([prefix](const std::string& name, const Tool&) { return name.starts_with(prefix); });
    base::log::debug(kRegistryLog, "Unregistered tools with prefix: {}", prefix);
}

// The predicate runs under the exclusive lock and must not call back into methods that take
// tools_mutex_, or it would deadlock. Builtins are removed too when it matches them, but their
// names stay reserved against dynamic tools.
std::size_t ToolRegistry::unregister_if(const std::function<bool(const std::string& name, const Tool& tool)>& remove) {
    std::vector<std::shared_ptr<Tool>> removed;  // released after the lock
    std::unique_lock lock(tools_mutex_);
    for (auto it = tools_.begin(); it != tools_.end();) {
        if (it->second && remove(it->first, *it->second)) {
            removed.push_back(std::move(it->second));
            // Must come before tools_.erase, which destroys the key that it->first refers to.
            definitions_.erase(it->first);
            shared_definitions_.reset();
            it = tools_.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
    return removed.size();
}

bool ToolRegistry::is_builtin(std::string_view name) const {
    std::shared_lock lock(builtin_mutex_);
    return builtin_names_.contains(std::string(name));
}

// Returns a copy, so the setters below affect contexts fetched later and not those already handed
// out.
ToolContext ToolRegistry::context() const {
    std::shared_lock lock(context_mutex_);
    return default_context_;
}

void ToolRegistry::set_sandbox(std::shared_ptr<BashSandbox> sandbox) {
    std::unique_lock lock(context_mutex_);
    default_context_.sandbox = std::move(sandbox);
}

void ToolRegistry::set_search_config(std::shared_ptr<const SearchConfig> config) {
    std::unique_lock lock(context_mutex_);
    default_context_.search_config = std::move(config);
}

void ToolRegistry::set_command_env(std::shared_ptr<const CommandEnv> env) {
    std::unique_lock lock(context_mutex_);
    default_context_.command_env = std::move(env);
}

void ToolRegistry::set_trace_sink(std::shared_ptr<trace::TraceSink> sink) {
    if (!sink) return;  // the registry always holds a sink
    std::unique_lock lock(sink_mutex_);
    sink_ = std::move(sink);
}

std::shared_ptr<trace::TraceSink> ToolRegistry::trace_sink() const {
    std::shared_lock lock(sink_mutex_);
    return sink_;
}

void ToolRegistry::set_artifact_redaction(OutputRedaction redact) {
    std::unique_lock lock(sink_mutex_);
    // An empty function is stored as null, which turns redaction off.
    artifact_redaction_ = redact ? std::make_shared<const OutputRedaction>(std::move(redact)) : nullptr;
}

void ToolRegistry::store_tool_artifact(std::string_view tool_name, std::string full_output,
                                       const ToolOutputArtifact& artifact) {
    std::shared_ptr<const OutputRedaction> redact;
    {
        std::shared_lock lock(sink_mutex_);
        redact = artifact_redaction_;
    }
    // Runs on a shared copy of the function outside the lock, so slow redaction does not hold up
    // others and a concurrent change cannot destroy it midway. The byte counts stored below come
    // from the artifact and are not recomputed for the redacted text.
    if (redact) full_output = (*redact)(full_output);
    artifact_store_.put(ToolArtifact{artifact.artifact_id, artifact.artifact_uri, std::string(tool_name),
                                     std::move(full_output), artifact.original_bytes, artifact.shown_bytes});
}

void ToolRegistry::record_trace_event(std::string_view tool_name, const ToolResult& result,
                                      std::chrono::nanoseconds elapsed) {
    std::shared_ptr<trace::TraceSink> sink = trace_sink();
    trace::TraceEvent event;
    event.schema = std::string(trace::kTraceEventSchema);
    event.kind = trace::TraceEventKind::tool_execution;
    event.name = std::string(tool_name);
    event.exit_code = result.exit_code;
    event.success = result.exit_code == 0;
    event.duration_ms = whole_millis(elapsed);
    event.output_bytes = result.output.size();
    event.metadata_keys = trace::metadata_keys(result.metadata);
    if (result.metadata) {
        trace::collect_artifact_uris(*result.metadata, event.artifact_uris);
        // unique removes only neighbouring duplicates, hence the sort: [b, a, b] becomes [a, b, b]
        // and then [a, b].
        std::sort(event.artifact_uris.begin(), event.artifact_uris.end());
        event.artifact_uris.erase(std::unique(event.artifact_uris.begin(), event.artifact_uris.end()),
                                  event.artifact_uris.end());
    }
    if (tool_name != "program") {
        sink->record(std::move(event));
        return;
    }
    // A program call is recorded twice, first as an ordinary tool execution and then as a program
    // execution with the trace summary. The copy has to be made before event is moved into the
    // sink.
    trace::TraceEvent program = event;
    program.kind = trace::TraceEventKind::program_execution;
    program.name = "program";
    if (result.metadata && result.metadata->is_object()) {
        auto it = result.metadata->find("trace");
        if (it != result.metadata->end()) program.details = trace::program_trace_summary(*it);
    }
    sink->record(std::move(event));
    sink->record(std::move(program));
}

rt::Task<base::Result<ToolResult>> ToolRegistry::execute_with_context(const std::string& name,
                                                                      const nlohmann::json& args,
                                                                      const ToolContext& context) {
    const auto start = std::chrono::steady_clock::now();
    ToolResult result;
    // An unknown name becomes an error result, not an error of the call, so it is still counted
    // and traced below.
    if (std::shared_ptr<Tool> tool = get(name); !tool) {
        result = ToolResult::error(name, "Unknown tool: " + name);
    } else {
        base::Result<ToolOutput> run = co_await tool->execute(args, context);
        tool.reset();
        // An error returned by the tool leaves here, with neither telemetry nor a trace event.
        if (!run) co_return std::move(run).error();
        ToolOutput output = std::move(*run);
        // Output of exactly the limit passes uncut. Beyond it, the full text goes to the artifact
        // store and the caller gets the shortened text, with the artifact described in the
        // metadata.
        if (output.content.size() > kMaxToolOutputBytes) {
            std::pair<std::string, std::optional<ToolOutputArtifact>> cut =
                truncate_tool_output_with_artifact(name, output.content, output.source_bytes);
            // Relies on the truncation supplying an artifact for any content over the limit. The
            // reference points into cut, which must outlive the uses below.
            const ToolOutputArtifact& artifact = *cut.second;
            // The full text may be moved away only now, after the shortened version has been made
            // from it.
            store_tool_artifact(name, std::move(output.content), artifact);
            output.metadata = merge_tool_output_artifact_metadata(std::move(output.metadata), artifact);
            output.content = std::move(cut.first);
        }
        result.name = name;
        result.output = std::move(output.content);
        result.images = std::move(output.images);
        result.metadata = std::move(output.metadata);
        result.exit_code = output.succeeded ? 0 : 1;
    }
    // The time measured includes cutting and storing large output, not just the tool's own run.
    telemetry::record_tool_result(result.exit_code, std::chrono::steady_clock::now() - start);
    record_trace_event(name, result, std::chrono::steady_clock::now() - start);
    co_return result;
}

}  // namespace zelvor::core::tools
