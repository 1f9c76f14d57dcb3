// Saving and resuming a session as a user's session does it: the auto-save after a run (record,
// artifacts, traces, run records, reports through the file store), the resume in a fresh process (a
// new store on the directory, the session built, the record loaded, the history, artifacts, traces,
// runs and reports restored) and the first save after that resume, at each history size given (100,
// 1,000 and 10,000 messages by default), sizes interleaved round by round.
//
//     bench/session_save.sh [BUILD_DIR] [SIZES] [RUNS]
//     bench_session_save [sizes, comma-separated] [runs]
//
// Messages are those of tool turns (a prompt, an assistant turn with its tool call, the call's result,
// the answer; about 840 bytes each in the session file); runs are 10-turn runs with a tool call in
// each turn but the last, with their events and one trace event per call, one run for every 20
// messages (what such a run leaves in the history), so a session of 10,000 messages has 500 runs.
// Each round adds one such run and its 20 messages to the session and saves it, resumes it into a
// fresh session (checked equal to the saved one first, a run's events read back included), adds one
// more and times that first save; the resumed session goes on.
// Prints min and median per size, then one line a script can read:
//     session_save messages=<N_max> save=<ms> resume=<ms> first_save_after_resume=<ms>
// (targets at 10,000 messages: save and the first save after a resume within 50 ms, resume within 30 ms).
// Then the auto-save after a run in sessions keeping 10 and 1,000 such runs (history kept small, as
// after /clear; interleaved), and the line
//     runs save_1000/save_10=<ratio>     (target: at most 1.2)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/rt/rt.h"
#include "core/session_runs/persistence.h"
#include "core/store/session_store.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"
#include "core/trace/trace.h"

namespace {

namespace fs = std::filesystem;
namespace sr = zelvor::core::session_runs;
namespace core = zelvor::core;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double min = 0;
    double median = 0;
};

Stats summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2]};
}

// One 10-turn run with a tool call in each turn but the last leaves 20 messages in the history.
constexpr std::size_t kMessagesPerRun = 20;

// The messages of tool turns: a prompt, an assistant turn with a read call, the call's result, the answer.
std::vector<core::llm::Message> history_of(std::size_t n, std::size_t first = 0) {
    std::vector<core::llm::Message> messages;
    messages.reserve(n);
    for (std::size_t i = first; i < first + n; ++i) {
        const std::string module = "src/module_" + std::to_string(i % 97) + ".cc";
        core::llm::Message m;
        switch (i % 4) {
            case 0:
                m = core::llm::Message::user("Message " + std::to_string(i) + ": the test of " + module +
                                             " fails with \"unexpected token\"; find out why the parser rejects "
                                             "the input and fix it without changing the public interface. Keep "
                                             "the error messages as they are: other tools read them.");
                break;
            case 1: {
                m.role = "assistant";
                m.content.push_back(core::llm::ContentBlock::Text{
                    "I will read " + module + " first, to see how the parser handles the token stream."});
                core::llm::ContentBlock::ToolUse use;
                use.id = "call-" + std::to_string(i);
                use.name = "read";
                use.input = nlohmann::json{{"file_path", module}, {"offset", 0}, {"limit", 200}};
                m.content.push_back(std::move(use));
                break;
            }
            case 2: {
                std::string output;
                for (int line = 1; line <= 22; ++line) {
                    output += "    " + std::to_string(line) + "\tif (token.kind == Kind::quote) { return \"" +
                              std::to_string(i) + "\"; }\n";
                }
                m = core::llm::Message::tool_result("call-" + std::to_string(i - 1), output, false);
                break;
            }
            default:
                m.role = "assistant";
                m.content.push_back(core::llm::ContentBlock::Text{
                    "The parser in " + module + " treats a quote inside a token as its end; the fix keeps "
                    "escaped quotes in the token and the test passes now. " + std::string(700, '.')});
        }
        messages.push_back(std::move(m));
    }
    return messages;
}

struct Session {
    std::shared_ptr<sr::SessionRuntime> runtime;
};

Session make_session(const fs::path& workspace, std::shared_ptr<core::store::SessionStore> store) {
    auto runtime = std::make_shared<sr::SessionRuntime>();
    runtime->slots = std::make_shared<core::runs::RunSlots>();
    runtime->slots->session_id = "bench-session";
    runtime->config = [] { return core::agent::AgentConfig::defaults(); };
    runtime->workspace = workspace;
    runtime->model_name = [] { return std::string("openai/gpt-bench"); };
    runtime->tool_executor = core::tools::ToolExecutor::new_with_options(workspace.string(), std::nullopt, 256,
                                                                         16 * 1024 * 1024);
    runtime->trace_sink = std::make_shared<core::trace::InMemoryTraceSink>();
    runtime->tool_executor->registry()->set_trace_sink(runtime->trace_sink);
    runtime->store = std::move(store);
    runtime->auto_save = true;
    return Session{runtime};
}

// One finished 10-turn run as a send leaves it: each turn streams its text, then (but the last) a
// read call with its arguments streamed and the tool's end, each call with its trace event; the run
// ends completed.
void add_run(Session& s, int number) {
    auto& store = *s.runtime->slots->run_store;
    const std::string prompt = "prompt " + std::to_string(number) + ": fix the failing parser test";
    auto run = store.create_run("bench-session", prompt);
    store.record_event(run.id, core::agent::StartEvent{prompt});
    for (std::uint64_t turn = 1; turn <= 10; ++turn) {
        store.record_event(run.id, core::agent::TurnStartEvent{turn});
        for (int e = 0; e < 12; ++e) {
            store.record_event(run.id, core::agent::TextDeltaEvent{"word " + std::to_string(e) + " of the turn "});
        }
        if (turn < 10) {
            const std::string id = "call-" + std::to_string(number) + "-" + std::to_string(turn);
            const std::string path = "src/module_" + std::to_string(turn) + ".cc";
            store.record_event(run.id, core::agent::ToolStartEvent{id, "read"});
            for (const char* piece : {"{\"file_", "path\": \"", "src/module_", "\"}"}) {
                store.record_event(run.id, core::agent::ToolInputDeltaEvent{piece});
            }
            core::agent::ToolEndEvent end;
            end.id = id;
            end.name = "read";
            for (int line = 1; line <= 12; ++line) end.output += std::to_string(line) + "\tint parse_token(int k);\n";
            end.metadata = nlohmann::json{{"file_path", path}, {"lines", 12}};
            store.record_event(run.id, end);
            core::trace::TraceEvent trace;
            trace.name = "read";
            trace.success = true;
            trace.duration_ms = 1;
            trace.output_bytes = end.output.size();
            trace.metadata_keys = {"file_path", "lines"};
            s.runtime->trace_sink->record(trace);
        }
        core::llm::TokenUsage usage;
        usage.prompt_tokens = 900;
        usage.completion_tokens = 40;
        usage.total_tokens = 940;
        store.record_event(run.id, core::agent::TurnEndEvent{turn, usage});
    }
    store.record_event(run.id, core::agent::EndEvent{"the answer", {}, {}, std::nullopt});
    (void)store.mark_completed(run.id, "the answer");
}

// A session with `n` messages, the runs that left them and the side records of a few runs.
Session filled_session(const fs::path& workspace, std::shared_ptr<core::store::SessionStore> store, std::size_t n) {
    Session s = make_session(workspace, std::move(store));
    s.runtime->history->replace(history_of(n));
    for (int r = 0; r < static_cast<int>(std::max<std::size_t>(n / kMessagesPerRun, 5)); ++r) add_run(s, r);
    core::tools::ToolArtifact a;
    a.artifact_id = "a1";
    a.artifact_uri = "zelvor://tool-output/bash/0000000000000001";
    a.tool_name = "bash";
    a.content = std::string(200000, 'z');
    a.original_bytes = a.content.size();
    s.runtime->tool_executor->registry()->artifact_store().put(a);
    s.runtime->verification_reports->append({core::verification::VerificationReport::make("bench", {})});
    return s;
}

// What a send does to the session before its auto-save: one run more and the messages it leaves.
void add_exchange(Session& s, int number) {
    auto history = s.runtime->history->copy();
    auto more = history_of(kMessagesPerRun, history.size());
    history.insert(history.end(), more.begin(), more.end());
    s.runtime->history->replace(std::move(history));
    add_run(s, number);
}

double timed_save(Session& s) {
    sr::SessionPersistenceContext context = sr::SessionPersistenceContext::from_session(*s.runtime);
    auto start = Clock::now();
    auto saved = zelvor::rt::block_on(context.save());
    double ms = ms_since(start);
    if (!saved || !*saved) throw std::runtime_error("save failed");
    return ms;
}

void check_same(const Session& saved, const Session& resumed) {
    if (resumed.runtime->history->copy() != saved.runtime->history->copy()) throw std::runtime_error("history differs");
    // Runs created in the same millisecond have no order of their own: compare by id.
    auto by_id = [](std::vector<core::runs::RunSnapshot> runs) {
        std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return runs;
    };
    if (by_id(resumed.runtime->slots->run_store->list_runs()) != by_id(saved.runtime->slots->run_store->list_runs())) {
        throw std::runtime_error("runs differ");
    }
    // The events of the newest run restored, read back from the run file.
    auto newest = saved.runtime->slots->run_store->list_runs().back().id;
    if (zelvor::base::json::write(resumed.runtime->slots->run_store->events(newest)) !=
        zelvor::base::json::write(saved.runtime->slots->run_store->events(newest))) {
        throw std::runtime_error("run events differ");
    }
    if (resumed.runtime->trace_sink->events() != saved.runtime->trace_sink->events()) {
        throw std::runtime_error("traces differ");
    }
    if (resumed.runtime->verification_reports->size() != saved.runtime->verification_reports->size()) {
        throw std::runtime_error("reports differ");
    }
}

std::vector<std::size_t> parse_sizes(const char* text) {
    std::vector<std::size_t> out;
    std::string s(text);
    std::size_t pos = 0;
    while (pos <= s.size()) {
        std::size_t comma = s.find(',', pos);
        if (comma == std::string::npos) comma = s.size();
        out.push_back(std::stoul(s.substr(pos, comma - pos)));
        pos = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = parse_sizes(argc > 1 ? argv[1] : "100,1000,10000");
    int runs = argc > 2 ? std::atoi(argv[2]) : 11;
    fs::path root = fs::temp_directory_path() / ("zelvor-session-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "workspace");

    struct PerSize {
        std::size_t n;
        fs::path dir;
        Session session;
        std::vector<double> save_ms, resume_ms, first_ms;
        std::uintmax_t session_file = 0;
    };
    std::vector<PerSize> per_size;
    for (std::size_t n : sizes) {
        fs::path dir = root / ("store-" + std::to_string(n));
        auto store = core::store::FileSessionStore::open(dir);
        if (!store) throw std::runtime_error(store.error().message());
        per_size.push_back(PerSize{n, dir, filled_session(root / "workspace", *store, n), {}, {}, {}});
        (void)timed_save(per_size.back().session);
    }

    int number = 100;
    for (int run = 0; run < runs; ++run) {
        for (auto& p : per_size) {
            add_exchange(p.session, number++);
            p.save_ms.push_back(timed_save(p.session));

            // A new process: its own store on the directory, the session built, then restored.
            auto start = Clock::now();
            auto store = core::store::FileSessionStore::open(p.dir);
            if (!store) throw std::runtime_error(store.error().message());
            sr::RestoreReads reads(*store, "bench-session");  // as a resume does: read while the record is
            Session fresh = make_session(root / "workspace", *store);
            auto record = sr::load_session_data(**store, "bench-session");
            if (!record) throw std::runtime_error(record.error().message());
            auto restored =
                sr::restore_persisted_session_state(*fresh.runtime, **store, std::move(*record), std::move(reads));
            p.resume_ms.push_back(ms_since(start));
            if (!restored) throw std::runtime_error(restored.error().message());
            check_same(p.session, fresh);

            add_exchange(fresh, number++);
            p.first_ms.push_back(timed_save(fresh));
            p.session = std::move(fresh);
        }
    }
    for (auto& p : per_size) {
        std::error_code ec;
        p.session_file = fs::file_size(p.dir / "bench-session.json", ec);
    }

    std::printf("%10s %9s %12s %12s %13s %13s %12s %12s\n", "messages", "B/message", "save min", "save med",
                "resume min", "resume med", "1st min", "1st med");
    for (auto& p : per_size) {
        Stats save = summarise(p.save_ms), resume = summarise(p.resume_ms), first = summarise(p.first_ms);
        std::size_t messages = p.session.runtime->history->size();
        std::printf("%10zu %9.0f %9.2f ms %9.2f ms %10.2f ms %10.2f ms %9.2f ms %9.2f ms\n", p.n,
                    static_cast<double>(p.session_file) / static_cast<double>(messages), save.min, save.median,
                    resume.min, resume.median, first.min, first.median);
    }
    const PerSize& largest = per_size.back();
    std::printf("session_save messages=%zu save=%.2f resume=%.2f first_save_after_resume=%.2f "
                "(targets: save <= 50 ms, resume <= 30 ms, first save after resume <= 50 ms)\n",
                largest.n, summarise(largest.save_ms).median, summarise(largest.resume_ms).median,
                summarise(largest.first_ms).median);

    // The auto-save after a run as the session keeps more runs: two sessions of 10 messages holding 10
    // and 1,000 finished runs, each saved once; then, interleaved, one run more and the save.
    struct PerRuns {
        int kept;
        Session session;
        std::vector<double> save_ms;
    };
    std::vector<PerRuns> per_runs;
    for (int kept : {10, 1000}) {
        auto store = core::store::FileSessionStore::open(root / ("runs-" + std::to_string(kept)));
        if (!store) throw std::runtime_error(store.error().message());
        Session s = make_session(root / "workspace", *store);
        s.runtime->history->replace(history_of(10));
        for (int r = 0; r < kept; ++r) add_run(s, r);
        (void)timed_save(s);
        per_runs.push_back(PerRuns{kept, s, {}});
    }
    const int rounds = std::max(runs, 41);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < per_runs.size(); ++k) {
            auto& p = per_runs[round % 2 == 0 ? k : per_runs.size() - 1 - k];
            p.session.runtime->history->replace(history_of(10));
            add_run(p.session, 10000 + round);
            p.save_ms.push_back(timed_save(p.session));
        }
    }
    for (auto& p : per_runs) {
        auto loaded = p.session.runtime->store->load_run_records("bench-session");
        if (!loaded || !*loaded || (*loaded)->size() != static_cast<std::size_t>(p.kept + rounds)) {
            throw std::runtime_error("the run file does not hold every run");
        }
        auto traces = p.session.runtime->store->load_trace_events("bench-session");
        if (!traces || !*traces || **traces != p.session.runtime->trace_sink->events()) {
            throw std::runtime_error("the trace file does not hold every trace event");
        }
        std::error_code ec;
        const fs::path dir = root / ("runs-" + std::to_string(p.kept));
        auto run_bytes = fs::file_size(dir / "runs" / "bench-session.json", ec);
        auto trace_bytes = fs::file_size(dir / "traces" / "bench-session.json", ec);
        Stats st = summarise(p.save_ms);
        std::printf("%5d runs kept: auto-save min %.3f ms median %.3f ms (run file %.1f KB, trace file %.1f KB)\n",
                    p.kept, st.min, st.median, static_cast<double>(run_bytes) / 1024.0,
                    static_cast<double>(trace_bytes) / 1024.0);
    }
    std::printf("runs save_1000/save_10=%.2f (target: at most 1.2)\n",
                summarise(per_runs.back().save_ms).median / summarise(per_runs.front().save_ms).median);
    fs::remove_all(root);
    return 0;
}
