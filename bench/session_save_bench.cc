// Saving and resuming a session as its history grows: the auto-save after a run (record, artifacts,
// traces, run records, reports through the file store) and the resume (load the record, restore the
// history, artifacts, traces, runs and reports), at each history size given (100, 1,000 and 10,000
// messages by default), sizes interleaved run by run so the growth with N shows.
//
//     bench/session_save.sh [BUILD_DIR] [SIZES] [RUNS]
//     bench_session_save [sizes, comma-separated] [runs]
//
// Every resume is checked against the saved session first (history, runs, traces, reports equal).
// Each timed save follows one exchange more in the history and one run more, as an auto-save does.
// Prints min and median per size, then one line a script can read:
//     scaling save=<t(N_max)/t(N_min)> resume=<t(N_max)/t(N_min)> messages=<N_max/N_min>
// Targets on this machine at 10,000 messages: a save within 50 ms, a resume within 30 ms.
// Then the auto-save after a run in sessions keeping 10 and 400 runs (interleaved), and the line
//     runs save_400/save_10=<ratio>     (target: at most 1.2)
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

std::vector<core::llm::Message> history_of(std::size_t n) {
    std::vector<core::llm::Message> messages;
    messages.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        core::llm::Message m;
        if (i % 3 == 2) {
            m = core::llm::Message::tool_result("call-" + std::to_string(i),
                                                "src/module_" + std::to_string(i) + ".cc:12: int f() { return " +
                                                    std::to_string(i) + "; }\n" + std::string(240, 'x'),
                                                false);
        } else {
            m.role = i % 3 == 0 ? "user" : "assistant";
            m.content.push_back(core::llm::ContentBlock::Text{
                "Message " + std::to_string(i) + ": look at the failing test in module " + std::to_string(i % 50) +
                " and explain why the \"parser\" rejects the input." + std::string(160, 'y')});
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

// A session with `n` messages and the side records a few runs leave.
Session filled_session(const fs::path& workspace, std::shared_ptr<core::store::SessionStore> store, std::size_t n) {
    Session s = make_session(workspace, std::move(store));
    s.runtime->history->replace(history_of(n));
    for (int r = 0; r < 5; ++r) {
        auto run = s.runtime->slots->run_store->create_run("bench-session", "prompt " + std::to_string(r));
        for (int e = 0; e < 20; ++e) {
            s.runtime->slots->run_store->record_event(run.id, core::agent::TextDeltaEvent{"delta " + std::to_string(e)});
        }
        core::trace::TraceEvent t;
        t.name = "bash";
        t.success = true;
        s.runtime->trace_sink->record(t);
    }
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

// One finished two-turn run as a send leaves it: text deltas, a tool call with its arguments streamed,
// the tool's end, the answer.
void add_run(Session& s, int number) {
    auto& store = *s.runtime->slots->run_store;
    auto run = store.create_run("bench-session", "prompt " + std::to_string(number));
    store.record_event(run.id, core::agent::StartEvent{"prompt " + std::to_string(number)});
    store.record_event(run.id, core::agent::TurnStartEvent{1});
    for (int e = 0; e < 20; ++e) store.record_event(run.id, core::agent::TextDeltaEvent{"word " + std::to_string(e) + " "});
    store.record_event(run.id, core::agent::ToolStartEvent{"call-1", "read"});
    for (int e = 0; e < 5; ++e) store.record_event(run.id, core::agent::ToolInputDeltaEvent{"{\"file_path\": \"src/a.cc\"}"});
    core::agent::ToolEndEvent end;
    end.id = "call-1";
    end.name = "read";
    end.output = std::string(400, 'o');
    store.record_event(run.id, end);
    store.record_event(run.id, core::agent::TurnEndEvent{1, {}});
    store.record_event(run.id, core::agent::TurnStartEvent{2});
    for (int e = 0; e < 15; ++e) store.record_event(run.id, core::agent::TextDeltaEvent{"answer " + std::to_string(e) + " "});
    store.record_event(run.id, core::agent::TurnEndEvent{2, {}});
    store.record_event(run.id, core::agent::EndEvent{"the answer", {}, {}, std::nullopt});
}

// What a send does to the session before its auto-save: one exchange more in the history, one run more.
void add_exchange(Session& s, int number) {
    auto history = s.runtime->history->copy();
    history.push_back(core::llm::Message::user("prompt " + std::to_string(number)));
    core::llm::Message answer;
    answer.role = "assistant";
    answer.content.push_back(core::llm::ContentBlock::Text{"the answer " + std::to_string(number)});
    history.push_back(std::move(answer));
    s.runtime->history->replace(std::move(history));
    add_run(s, number);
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
    if (resumed.runtime->trace_sink->events().size() != saved.runtime->trace_sink->events().size()) {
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
        Session session;
        std::shared_ptr<core::store::FileSessionStore> store;
        std::vector<double> save_ms, resume_ms;
    };
    std::vector<PerSize> per_size;
    for (std::size_t n : sizes) {
        auto store = core::store::FileSessionStore::open(root / ("store-" + std::to_string(n)));
        if (!store) throw std::runtime_error(store.error().message());
        per_size.push_back(PerSize{n, filled_session(root / "workspace", *store, n), *store, {}, {}});
    }

    for (int run = 0; run < runs; ++run) {
        for (auto& p : per_size) {
            add_exchange(p.session, run);
            sr::SessionPersistenceContext context = sr::SessionPersistenceContext::from_session(*p.session.runtime);
            auto start = Clock::now();
            auto saved = zelvor::rt::block_on(context.save());
            p.save_ms.push_back(ms_since(start));
            if (!saved || !*saved) throw std::runtime_error("save failed");

            Session fresh = make_session(root / "workspace", p.store);
            start = Clock::now();
            auto record = sr::load_session_data(*p.store, "bench-session");
            if (!record) throw std::runtime_error(record.error().message());
            auto restored = sr::restore_persisted_session_state(*fresh.runtime, *p.store, std::move(*record));
            p.resume_ms.push_back(ms_since(start));
            if (!restored) throw std::runtime_error(restored.error().message());
            check_same(p.session, fresh);
        }
    }

    std::printf("%10s %14s %14s %14s %14s\n", "messages", "save min ms", "save med ms", "resume min ms",
                "resume med ms");
    for (auto& p : per_size) {
        Stats save = summarise(p.save_ms), resume = summarise(p.resume_ms);
        std::printf("%10zu %14.2f %14.2f %14.2f %14.2f\n", p.n, save.min, save.median, resume.min, resume.median);
    }
    Stats save_lo = summarise(per_size.front().save_ms), save_hi = summarise(per_size.back().save_ms);
    Stats res_lo = summarise(per_size.front().resume_ms), res_hi = summarise(per_size.back().resume_ms);
    std::printf("scaling save=%.2f resume=%.2f messages=%.2f\n", save_hi.median / save_lo.median,
                res_hi.median / res_lo.median,
                static_cast<double>(per_size.back().n) / static_cast<double>(per_size.front().n));

    // The auto-save after a run as the session keeps more runs: two sessions of 10 messages holding 10
    // and 400 finished runs, each saved once; then, interleaved, one exchange and run more and the save.
    struct PerRuns {
        int kept;
        Session session;
        std::vector<double> save_ms;
    };
    std::vector<PerRuns> per_runs;
    for (int kept : {10, 400}) {
        auto store = core::store::FileSessionStore::open(root / ("runs-" + std::to_string(kept)));
        if (!store) throw std::runtime_error(store.error().message());
        Session s = make_session(root / "workspace", *store);
        s.runtime->history->replace(history_of(10));
        for (int r = 0; r < kept; ++r) add_run(s, r);
        auto primed = zelvor::rt::block_on(sr::SessionPersistenceContext::from_session(*s.runtime).save());
        if (!primed || !*primed) throw std::runtime_error("save failed");
        per_runs.push_back(PerRuns{kept, s, {}});
    }
    const int rounds = std::max(runs, 41);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < per_runs.size(); ++k) {
            auto& p = per_runs[round % 2 == 0 ? k : per_runs.size() - 1 - k];
            p.session.runtime->history->replace(history_of(10));
            add_run(p.session, 1000 + round);
            sr::SessionPersistenceContext context = sr::SessionPersistenceContext::from_session(*p.session.runtime);
            auto start = Clock::now();
            auto saved = zelvor::rt::block_on(context.save());
            p.save_ms.push_back(ms_since(start));
            if (!saved || !*saved) throw std::runtime_error("save failed");
        }
    }
    for (auto& p : per_runs) {
        auto loaded = p.session.runtime->store->load_run_records("bench-session");
        if (!loaded || !*loaded || (*loaded)->size() != static_cast<std::size_t>(p.kept + rounds)) {
            throw std::runtime_error("the run file does not hold every run");
        }
        std::error_code ec;
        auto bytes = fs::file_size(root / ("runs-" + std::to_string(p.kept)) / "runs" / "bench-session.json", ec);
        Stats st = summarise(p.save_ms);
        std::printf("%5d runs kept: auto-save min %.3f ms median %.3f ms (run file %.1f KB)\n", p.kept, st.min,
                    st.median, static_cast<double>(bytes) / 1024.0);
    }
    std::printf("runs save_400/save_10=%.2f\n",
                summarise(per_runs.back().save_ms).median / summarise(per_runs.front().save_ms).median);
    fs::remove_all(root);
    return 0;
}
