// Saving a live session, auto-save after runs, and resuming: the round trip through the file store is
// byte-exact, store failures and damaged files give their errors, and a save loop killed mid-write
// still resumes.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "core/session_runs/persistence.h"
#include "core_session_runs/harness.h"

namespace zelvor::core::session_runs {
namespace {

using namespace zelvor::core::session_runs::testing;
using agent::testing::ScriptedCall;
using agent::testing::text_response;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The session file without its two save times.
std::string without_times(std::string text) {
    std::stringstream in(text), out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"created_at\"") == std::string::npos && line.find("\"updated_at\"") == std::string::npos) {
            out << line << "\n";
        }
    }
    return out.str();
}

std::shared_ptr<store::FileSessionStore> open_store(const fs::path& dir) {
    auto store = store::FileSessionStore::open(dir);
    EXPECT_TRUE(store);
    return *store;
}

tools::ToolArtifact artifact(std::string id, std::string content) {
    tools::ToolArtifact a;
    a.artifact_id = id;
    a.artifact_uri = "zelvor-artifact://" + id;
    a.tool_name = "bash";
    a.content = content;
    a.original_bytes = content.size();
    a.shown_bytes = content.size();
    return a;
}

// Fills a session with one run, two artifacts, a trace event and a report.
void populate(Harness& h) {
    h.client->stream_script.push_back(ScriptedCall::streamed(text_response("Saved answer.")));
    auto result = wait(h.conversation->send("remember this", std::nullopt));
    ASSERT_TRUE(result) << result.error().message();
    tools::ArtifactStore artifacts = h.executor->registry()->artifact_store();
    artifacts.put(artifact("a1", "first output"));
    artifacts.put(artifact("a2", "second output"));
    trace::TraceEvent event;
    event.name = "bash";
    event.success = true;
    event.metadata_keys = {"exit_code"};
    h.traces->record(event);
    verification::VerificationCheck check;
    check.id = "tests";
    check.kind = "test";
    check.description = "unit tests";
    check.required = true;
    h.runtime->verification_reports->append({verification::VerificationReport::make("build", {check})});
}

// A save shares the history as it stands instead of copying it: the view is the list itself, and it
// never changes after, whatever the session does to its history meanwhile.
TEST(SharedHistory, AViewIsTheListAsItStood) {
    auto prompts = [](const std::vector<llm::Message>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.text());
        return out;
    };
    SharedHistory history({llm::Message::user("a"), llm::Message::user("b")});
    auto first = history.view();
    EXPECT_EQ(first.get(), history.view().get());  // not a copy

    history.append({llm::Message::user("c")});
    auto second = history.view();
    history.replace({llm::Message::user("z")});
    history.append({llm::Message::user("y")});
    EXPECT_EQ(prompts(*first), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(prompts(*second), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(prompts(history.copy()), (std::vector<std::string>{"z", "y"}));
    EXPECT_EQ(history.size(), 2u);

    // With no view held an append adds in place; held, the view keeps its list.
    first.reset();
    second.reset();
    const auto* before = history.view().get();
    history.append({llm::Message::user("x")});
    EXPECT_EQ(history.view().get(), before);
    auto held = history.view();
    history.append({llm::Message::user("w")});
    EXPECT_NE(history.view().get(), held.get());
    EXPECT_EQ(prompts(*held), (std::vector<std::string>{"z", "y", "x"}));
    EXPECT_EQ(prompts(*history.view()), (std::vector<std::string>{"z", "y", "x", "w"}));
}

TEST(Persistence, SaveAndResumeRoundTripIsByteExact) {
    zelvor::testing::TempTree dirs;
    fs::path first_dir = dirs.root() / "first", second_dir = dirs.root() / "second";
    Harness original(open_store(first_dir), "sess-1");
    populate(original);
    ASSERT_TRUE(wait(original.conversation->save()));

    // Resume into a fresh session, then save that one elsewhere.
    Harness resumed(open_store(second_dir), "sess-1");
    resumed.runtime->workspace = original.runtime->workspace;  // a resumed session opens on the record's
    auto first_store = open_store(first_dir);
    auto record = load_session_data(*first_store, "sess-1");
    ASSERT_TRUE(record) << record.error().message();
    ASSERT_TRUE(restore_persisted_session_state(*resumed.runtime, *first_store, std::move(*record)));
    EXPECT_EQ(resumed.runtime->history->copy(), original.runtime->history->copy());
    EXPECT_EQ(resumed.conversation->runs(), original.conversation->runs());
    ASSERT_TRUE(wait(resumed.conversation->save()));

    for (const char* file : {"traces/sess-1.json", "runs/sess-1.json", "verification/sess-1.json",
                             "artifacts/sess-1/artifacts.json"}) {
        std::string before = read_file(first_dir / file);
        EXPECT_FALSE(before.empty()) << file;
        EXPECT_EQ(read_file(second_dir / file), before) << file;
    }
    EXPECT_EQ(without_times(read_file(second_dir / "sess-1.json")), without_times(read_file(first_dir / "sess-1.json")));
    std::string session_file = read_file(first_dir / "sess-1.json");
    EXPECT_NE(session_file.find("\"model_name\": \"openai/gpt-test\""), std::string::npos);
    EXPECT_NE(session_file.find("\"provider\": \"openai\""), std::string::npos);
    EXPECT_EQ(session_file.find("api_key"), std::string::npos);
}

// The identity of a file as a write leaves it: a file written again (a new file renamed over it, or
// bytes appended) shows a different one.
std::string file_identity(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "absent";
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
}

// A save writes the kinds that changed since this store wrote them: the session record always, the
// others only when changed, or when their file is no longer as the store left it.
TEST(Persistence, ASaveWritesWhatChanged) {
    zelvor::testing::TempTree dirs;
    const fs::path dir = dirs.root() / "store";
    Harness h(open_store(dir), "sess-1");
    populate(h);
    ASSERT_TRUE(wait(h.conversation->save()));
    const std::vector<std::string> files = {"traces/sess-1.json", "runs/sess-1.json", "verification/sess-1.json",
                                            "artifacts/sess-1/artifacts.json"};
    auto identities = [&] {
        std::map<std::string, std::string> out;
        for (const auto& f : files) out[f] = file_identity(dir / f);
        return out;
    };
    auto written = [&](const std::map<std::string, std::string>& before) {
        std::set<std::string> out;
        for (const auto& f : files) {
            if (file_identity(dir / f) != before.at(f)) out.insert(f);
        }
        return out;
    };
    auto before = identities();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the file time's granularity
    ASSERT_TRUE(wait(h.conversation->save()));
    EXPECT_EQ(written(before), std::set<std::string>{});

    // A run (auto-saved) adds a run and nothing else.
    before = identities();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.client->stream_script.push_back(ScriptedCall::streamed(text_response("Second answer.")));
    ASSERT_TRUE(wait(h.conversation->send("again", std::nullopt)));
    EXPECT_EQ(written(before), std::set<std::string>{"runs/sess-1.json"});

    before = identities();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.traces->record(trace::TraceEvent{});
    h.executor->registry()->artifact_store().put(artifact("a3", "third output"));
    ASSERT_TRUE(wait(h.conversation->save()));
    EXPECT_EQ(written(before), (std::set<std::string>{"traces/sess-1.json", "artifacts/sess-1/artifacts.json"}));

    // Files removed or replaced behind the store's back are written again.
    fs::remove(dir / "verification" / "sess-1.json");
    std::ofstream(dir / "traces" / "sess-1.json", std::ios::trunc) << "[]";
    ASSERT_TRUE(wait(h.conversation->save()));
    EXPECT_EQ(h.traces->events().size(), 2u);
    auto traces = open_store(dir)->load_trace_events("sess-1");
    ASSERT_TRUE(traces && *traces);
    EXPECT_EQ((*traces)->size(), 2u);
    auto reports = open_store(dir)->load_verification_reports("sess-1");
    ASSERT_TRUE(reports && *reports);
    EXPECT_EQ((*reports)->size(), 1u);

    // Whatever was skipped, the files resume as the session is.
    Harness resumed(open_store(dirs.root() / "other"), "sess-1");
    auto record = load_session_data(*open_store(dir), "sess-1");
    ASSERT_TRUE(record);
    ASSERT_TRUE(restore_persisted_session_state(*resumed.runtime, *open_store(dir), std::move(*record)));
    EXPECT_EQ(resumed.runtime->history->copy(), h.runtime->history->copy());
    EXPECT_EQ(resumed.conversation->runs(), h.conversation->runs());
    EXPECT_EQ(resumed.traces->events().size(), 2u);
    EXPECT_EQ(resumed.executor->registry()->artifact_store().ordered_artifacts().size(), 3u);
}

TEST(Persistence, RestoredArtifactsKeepTheSessionLimits) {
    auto shared = std::make_shared<store::MemorySessionStore>();
    Harness original(shared);
    populate(original);
    original.executor->registry()->artifact_store().put(artifact("a3", "third"));
    ASSERT_TRUE(wait(original.conversation->save()));

    Harness small(std::make_shared<store::MemorySessionStore>(), "s1", 2);
    auto record = load_session_data(*shared, "s1");
    ASSERT_TRUE(record);
    ASSERT_TRUE(restore_persisted_session_state(*small.runtime, *shared, std::move(*record)));
    auto kept = small.executor->registry()->artifact_store().ordered_artifacts();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].artifact_id, "a2");
    EXPECT_EQ(kept[1].artifact_id, "a3");
}

TEST(Persistence, AFailingStoreWriteEndsTheSaveButNeverTheRun) {
    Harness h;
    h.store->fail_artifacts = true;
    auto saved = wait(h.conversation->save());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Failed to write artifacts: disk full");
    EXPECT_EQ(h.store->saves.load(), 1);  // the record went in first
    auto runs = h.store->load_run_records("s1");
    ASSERT_TRUE(runs);
    EXPECT_FALSE(*runs);  // later writes were not attempted

    base::log::CaptureSink logs;
    h.client->stream_script.push_back(ScriptedCall::streamed(text_response("ok")));
    auto result = wait(h.conversation->send("go", std::nullopt));
    ASSERT_TRUE(result);
    bool warned = false;
    for (const auto& e : logs.events()) {
        if (e.level == base::log::Level::warn && e.message == "Auto-save failed for session s1: Failed to write artifacts: disk full") {
            warned = true;
        }
    }
    EXPECT_TRUE(warned);
}

// Saves of one session run one at a time and each copies the history when its turn comes, so a slow
// older save never overwrites a newer one.
TEST(Persistence, AnOlderSaveNeverOverwritesANewerOne) {
    Harness h;
    h.runtime->history->replace({llm::Message::user("old")});
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    h.store->before_save = [&] {
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
        }
    };
    SessionPersistenceContext first = SessionPersistenceContext::from_session(*h.runtime);
    auto slow = rt::spawn(first.save());
    entered.get_future().wait();  // the first save holds its copy of "old" inside the store
    h.runtime->history->replace({llm::Message::user("new")});
    SessionPersistenceContext second = SessionPersistenceContext::from_session(*h.runtime);
    auto fast = rt::spawn(second.save());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release.set_value();
    ASSERT_TRUE(wait(slow.join()));
    ASSERT_TRUE(wait(fast.join()));
    auto stored = h.store->load("s1");
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->messages.size(), 1u);
    EXPECT_EQ((*stored)->messages[0].text(), "new");
}

TEST(Persistence, WithoutAStoreOrWithAutoSaveOffNothingIsWritten) {
    Harness h;
    h.runtime->auto_save = false;
    h.client->stream_script.push_back(ScriptedCall::streamed(text_response("ok")));
    ASSERT_TRUE(wait(h.conversation->send("go", std::nullopt)));
    EXPECT_EQ(h.store->saves.load(), 0);
    EXPECT_EQ(h.runtime->history->copy().size(), 2u);  // still recorded

    h.runtime->store.reset();
    EXPECT_TRUE(wait(h.conversation->save()));
}

TEST(Persistence, ResumeErrors) {
    zelvor::testing::TempTree dirs;
    auto store = open_store(dirs.root());
    Harness h(store);
    populate(h);
    ASSERT_TRUE(wait(h.conversation->save()));

    auto missing = load_session_data(*store, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Session error: Session not found: nope");

    std::ofstream(dirs.root() / "runs" / "s1.json") << "[{";
    Harness target(std::make_shared<store::MemorySessionStore>());
    auto record = load_session_data(*store, "s1");
    ASSERT_TRUE(record);
    auto restored = restore_persisted_session_state(*target.runtime, *store, std::move(*record));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message().rfind("Session error: Failed to load run records for session s1: ", 0), 0u)
        << restored.error().message();
    // The message says which file and what is wrong in it.
    EXPECT_NE(restored.error().message().find((dirs.root() / "runs" / "s1.json").string() + ": "), std::string::npos)
        << restored.error().message();
    EXPECT_NE(restored.error().message().find("line 1 column 2"), std::string::npos) << restored.error().message();
    // The kinds before the damaged one were already restored; the caller drops the session.
    EXPECT_EQ(target.runtime->history->copy().size(), 2u);
    EXPECT_EQ(target.traces->events().size(), 1u);
    EXPECT_TRUE(target.conversation->runs().empty());

    std::ofstream(dirs.root() / "s1.json") << "{";
    auto damaged = load_session_data(*store, "s1");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message().rfind("Session error: Failed to load session s1: ", 0), 0u);
    EXPECT_NE(damaged.error().message().find("Failed to parse session file: " + (dirs.root() / "s1.json").string() + ": "),
              std::string::npos)
        << damaged.error().message();
    EXPECT_NE(damaged.error().message().find("line 1 column 1"), std::string::npos) << damaged.error().message();
}

// A resume reads what the session kept besides its record while the record is read: the session it
// gives, and the first error it reports when files are damaged, are those of reading in turn.
TEST(Persistence, ReadingAheadRestoresWhatReadingInTurnRestores) {
    struct Case {
        const char* what;
        std::vector<std::string> damaged;  // files under the store, written "[{"
        std::string error;                 // the start of the error; empty: restored
    };
    const Case cases[] = {
        {"nothing damaged", {}, ""},
        {"the runs", {"runs/s1.json"}, "Session error: Failed to load run records for session s1: "},
        {"the reports", {"verification/s1.json"}, "Session error: Failed to load verification reports for session s1: "},
        {"traces and runs: the traces come first", {"runs/s1.json", "traces/s1.json"},
         "Session error: Failed to load trace events for session s1: "},
        {"artifacts and reports: the artifacts come first", {"verification/s1.json", "artifacts/s1/artifacts.json"},
         "Session error: Failed to load artifacts for session s1: "},
        {"runs and reports: the runs come first", {"verification/s1.json", "runs/s1.json"},
         "Session error: Failed to load run records for session s1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zelvor::testing::TempTree dirs;
        {
            auto store = open_store(dirs.root());
            Harness h(store);
            h.runtime->store = store;
            populate(h);
            ASSERT_TRUE(wait(h.conversation->save()));
        }
        for (const std::string& file : c.damaged) std::ofstream(dirs.root() / file) << "[{";
        std::map<std::string, std::string> outcome;  // how: error, or what was restored
        for (const std::string how : {"in turn", "ahead", "ahead for another session"}) {
            auto store = open_store(dirs.root());
            Harness resumed(store);
            resumed.runtime->store = store;
            std::optional<RestoreReads> reads;
            if (how != "in turn") reads.emplace(store, how == "ahead" ? "s1" : "s2");
            auto record = load_session_data(*store, "s1");
            ASSERT_TRUE(record) << record.error().message();
            auto restored = reads ? restore_persisted_session_state(*resumed.runtime, *store, std::move(*record),
                                                                    std::move(*reads))
                                  : restore_persisted_session_state(*resumed.runtime, *store, std::move(*record));
            if (!restored) {
                outcome[how] = restored.error().message();
                continue;
            }
            outcome[how] = base::json::write(resumed.runtime->history->copy()) +
                           base::json::write(resumed.conversation->runs()) +
                           base::json::write(resumed.traces->events()) +
                           base::json::write(resumed.runtime->verification_reports->copy()) +
                           std::to_string(resumed.executor->registry()->artifact_store().ordered_artifacts().size());
        }
        if (c.error.empty()) {
            EXPECT_NE(outcome["in turn"].find("remember this"), std::string::npos) << outcome["in turn"];
        } else {
            EXPECT_EQ(outcome["in turn"].rfind(c.error, 0), 0u) << outcome["in turn"];
        }
        EXPECT_EQ(outcome["ahead"], outcome["in turn"]);
        EXPECT_EQ(outcome["ahead for another session"], outcome["in turn"]);
    }
}

TEST(Persistence, ARecordOnlyResumesWithEverythingElseEmpty) {
    auto store = std::make_shared<store::MemorySessionStore>();
    Harness h(store);
    SessionPersistenceContext context = SessionPersistenceContext::from_session(*h.runtime);
    ASSERT_TRUE(store->save(context.build_record({llm::Message::user("hi")}, std::nullopt)));
    Harness target(std::make_shared<store::MemorySessionStore>());
    target.runtime->verification_reports->append({verification::VerificationReport::make("old", {})});
    auto record = load_session_data(*store, "s1");
    ASSERT_TRUE(record);
    ASSERT_TRUE(restore_persisted_session_state(*target.runtime, *store, std::move(*record)));
    EXPECT_EQ(target.runtime->history->copy().size(), 1u);
    EXPECT_EQ(target.runtime->verification_reports->size(), 1u);  // nothing stored: left as it was
}

TEST(Persistence, SavedRecordContent) {
    struct Case {
        std::string model_name;
        std::optional<std::string> saved_name;
        std::optional<std::pair<std::string, std::string>> llm;
    };
    std::vector<Case> cases = {
        {"unknown", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"local-model", "local-model", std::nullopt},
        {"a/b/c", "a/b/c", std::make_pair("a", "b/c")},
        {"/m", "/m", std::make_pair("", "m")},
        {"p/", "p/", std::make_pair("p", "")},
    };
    Harness h;
    for (const auto& c : cases) {
        SessionPersistenceContext context = SessionPersistenceContext::from_session(*h.runtime);
        context.model_name = c.model_name;
        context.config.max_context_tokens = 10'000'000'000ull;
        store::SessionData record = context.build_record({}, std::nullopt);
        EXPECT_EQ(record.model_name, c.saved_name) << c.model_name;
        ASSERT_EQ(record.llm_config.has_value(), c.llm.has_value()) << c.model_name;
        if (c.llm) {
            EXPECT_EQ(record.llm_config->provider, c.llm->first);
            EXPECT_EQ(record.llm_config->model, c.llm->second);
            EXPECT_FALSE(record.llm_config->base_url);
        }
        EXPECT_EQ(record.config.max_context_length, 4294967295u);
        EXPECT_EQ(record.context_usage.max_tokens, 200000u);
        EXPECT_EQ(record.config.storage_type, config::StorageBackend::file);
        EXPECT_EQ(record.state, store::SessionState::active);
    }
}

TEST(Persistence, ConfirmationPolicyComesFromTheManagerAtSaveTime) {
    Harness h;
    auto policy = confirmation::ConfirmationPolicy::enabled_policy();
    h.runtime->config = [policy] {
        agent::AgentConfig config = agent::AgentConfig::defaults();
        config.confirmation_policy = std::make_shared<confirmation::ConfirmationPolicy>(policy);
        return config;
    };
    ASSERT_TRUE(wait(h.conversation->save()));
    auto record = h.store->load("s1");
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->config.confirmation_policy, policy);
}

// A child saves the whole session in a loop and is killed mid-save: the files left always resume.
TEST(Persistence, KillDuringAutoSaveLoopStillResumes) {
    zelvor::testing::TempTree dirs;
    Harness h(open_store(dirs.root()));
    populate(h);
    std::vector<llm::Message> history;
    for (int i = 0; i < 3000; ++i) history.push_back(llm::Message::user("message " + std::to_string(i)));
    h.runtime->history->replace(history);
    ASSERT_TRUE(wait(h.conversation->save()));

    for (int round = 0; round < 4; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SessionPersistenceContext context = SessionPersistenceContext::from_session(*h.runtime);
            for (;;) (void)rt::block_on(context.save());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 23 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        auto store = open_store(dirs.root());
        Harness target(std::make_shared<store::MemorySessionStore>());
        auto record = load_session_data(*store, "s1");
        ASSERT_TRUE(record) << record.error().message();
        ASSERT_TRUE(restore_persisted_session_state(*target.runtime, *store, std::move(*record)));
        EXPECT_EQ(target.runtime->history->size(), history.size());
        EXPECT_EQ(target.conversation->runs().size(), 1u);
    }
}

// A fresh session resumed from what `dir` holds, as a new process would see it.
std::unique_ptr<Harness> resume_from(const fs::path& dir) {
    auto store = open_store(dir);
    auto resumed = std::make_unique<Harness>(std::make_shared<store::MemorySessionStore>());
    auto record = load_session_data(*store, "s1");
    EXPECT_TRUE(record) << record.error().message();
    if (!record) return resumed;
    auto restored = restore_persisted_session_state(*resumed->runtime, *store, std::move(*record));
    EXPECT_TRUE(restored) << restored.error().message();
    return resumed;
}

// What a resumed session must show: no run in progress, and a run that completed has its prompt and
// its answer in the history, and every prompt of the history has its run.
void expect_history_and_runs_agree(Harness& h) {
    std::vector<llm::Message> history = h.runtime->history->copy();
    std::multiset<std::string> texts;
    for (const auto& m : history) texts.insert(m.role + ":" + m.text());
    std::multiset<std::string> prompts;
    for (const auto& run : h.conversation->runs()) {
        EXPECT_TRUE(run.status == runs::RunStatus::completed || run.status == runs::RunStatus::failed ||
                    run.status == runs::RunStatus::cancelled)
            << run.prompt << " is " << base::json::write(run.status);
        if (run.status == runs::RunStatus::failed && run.error == runs::kInterruptedRunError) continue;
        prompts.insert("user:" + run.prompt);
        if (run.status != runs::RunStatus::completed) continue;
        EXPECT_EQ(texts.count("user:" + run.prompt), 1u) << run.prompt;
        EXPECT_EQ(texts.count("assistant:" + run.result_text.value_or("")), 1u) << run.prompt;
    }
    for (const auto& text : texts) {
        if (text.rfind("user:", 0) == 0) {
            EXPECT_EQ(prompts.count(text), 1u) << text << " has no run";
        }
    }
}

// A run still going when the session is saved comes back ended: failed, interrupted, and stored so.
TEST(Persistence, ARunInProgressWhenSavedResumesFailedAsInterrupted) {
    zelvor::testing::TempTree dirs;
    Harness h(open_store(dirs.root()));
    h.script_runs();
    h.add_script("finished");
    ASSERT_TRUE(wait(h.conversation->send("finished", std::nullopt)));
    auto busy = h.add_script("busy");
    busy->hold = true;
    auto sending = rt::spawn(h.conversation->send("busy", std::nullopt));
    ASSERT_TRUE(eventually([&] { return busy->started.load() == 1; }));
    ASSERT_TRUE(wait(h.conversation->save()));

    auto resumed = resume_from(dirs.root());
    auto runs = resumed->conversation->runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].status, runs::RunStatus::completed);
    EXPECT_EQ(runs[1].status, runs::RunStatus::failed);
    EXPECT_EQ(runs[1].error, runs::kInterruptedRunError);
    auto stored = open_store(dirs.root())->load_run_records("s1");
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->size(), 2u);
    EXPECT_EQ((**stored)[1].snapshot.status, runs::RunStatus::failed);
    EXPECT_EQ((**stored)[1].snapshot.error, runs::kInterruptedRunError);
    expect_history_and_runs_agree(*resumed);

    busy->release.cancel();
    ASSERT_TRUE(wait(sending.join()));
}

trace::TraceEvent trace_of(const std::string& name) {
    trace::TraceEvent event;
    event.name = name;
    event.success = true;
    return event;
}

// A session resumed on the store it was saved to takes only the snapshots of its ended runs: their
// events stay in the run file until asked for and the first save after the resume appends to that file.
// A run that was still going makes the resume read the runs whole, and it ends interrupted.
TEST(Persistence, AResumedSessionLeavesItsEndedRunsEventsInTheStore) {
    for (auto [one_in_progress, ahead] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
        SCOPED_TRACE(std::string(one_in_progress ? "a run in progress" : "all ended") +
                     (ahead ? ", read ahead" : ", read in turn"));
        zelvor::testing::TempTree dirs;
        auto store = open_store(dirs.root());
        Harness h(store);
        h.runtime->store = store;
        h.script_runs();
        for (const std::string prompt : {"one", "two"}) {
            auto script = h.add_script(prompt);
            script->events = {agent::TextDeltaEvent{"about " + prompt}, agent::ToolStartEvent{"c-" + prompt, "read"}};
            h.traces->record(trace_of(prompt));
            ASSERT_TRUE(wait(h.conversation->send(prompt, std::nullopt)));
        }
        std::shared_ptr<ScriptedRun> busy;
        std::optional<rt::JoinHandle<base::Result<agent::AgentResult>>> sending;
        if (one_in_progress) {
            busy = h.add_script("busy");
            busy->hold = true;
            sending = rt::spawn(h.conversation->send("busy", std::nullopt));
            ASSERT_TRUE(eventually([&] { return busy->started.load() == 1; }));
        }
        ASSERT_TRUE(wait(h.conversation->save()));
        const fs::path runs_file = dirs.root() / "runs" / "s1.json", traces_file = dirs.root() / "traces" / "s1.json";
        const std::string saved = read_file(runs_file);
        struct stat traces_before {};
        ASSERT_EQ(::stat(traces_file.c_str(), &traces_before), 0);

        auto again = open_store(dirs.root());
        Harness resumed(again);
        resumed.runtime->store = again;
        resumed.script_runs();
        std::optional<RestoreReads> reads;
        if (ahead) reads.emplace(again, "s1");
        auto record = load_session_data(*again, "s1");
        ASSERT_TRUE(record) << record.error().message();
        ASSERT_TRUE(ahead ? restore_persisted_session_state(*resumed.runtime, *again, std::move(*record), std::move(*reads))
                          : restore_persisted_session_state(*resumed.runtime, *again, std::move(*record)));
        const auto runs = resumed.conversation->runs();
        ASSERT_EQ(runs.size(), one_in_progress ? 3u : 2u);
        for (const auto& run : resumed.runtime->slots->run_store->saved_runs()) {
            EXPECT_EQ(run->events == nullptr, !one_in_progress) << run->snapshot->prompt;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(base::json::write(resumed.conversation->run_events(runs[i].id)),
                      base::json::write(h.conversation->run_events(runs[i].id)))
                << runs[i].prompt;
        }
        if (one_in_progress) {
            EXPECT_EQ(runs[2].status, runs::RunStatus::failed);
            EXPECT_EQ(runs[2].error, runs::kInterruptedRunError);
        }

        resumed.add_script("three");
        resumed.traces->record(trace_of("three"));
        ASSERT_TRUE(wait(resumed.conversation->send("three", std::nullopt)));
        const std::string after = read_file(runs_file);
        if (!one_in_progress) {
            EXPECT_EQ(after.substr(0, saved.size() - 2), saved.substr(0, saved.size() - 2));
        }
        // The trace file too is added to in place, not written anew.
        struct stat traces_after {};
        ASSERT_EQ(::stat(traces_file.c_str(), &traces_after), 0);
        EXPECT_EQ(traces_after.st_ino, traces_before.st_ino);
        EXPECT_EQ(resumed.traces->events().size(), 3u);
        EXPECT_EQ(read_file(traces_file), base::json::write_pretty(resumed.traces->events()));
        auto stored = open_store(dirs.root())->load_run_records("s1");
        ASSERT_TRUE(stored && *stored);
        ASSERT_EQ((*stored)->size(), runs.size() + 1);
        EXPECT_EQ(base::json::write((**stored)[0].events), base::json::write(h.conversation->run_events(runs[0].id)));
        EXPECT_EQ((**stored).back().snapshot.prompt, "three");

        if (busy) {
            busy->release.cancel();
            ASSERT_TRUE(wait(sending->join()));
        }
    }
}

// A save that comes while a run ends (its agent_end recorded, its answer not yet in the history) saves
// the run as still going, never as completed without its exchange.
TEST(Persistence, ASaveRacingARunsEndIsOneMoment) {
    zelvor::testing::TempTree dirs;
    Harness h(open_store(dirs.root()));
    h.script_runs();
    h.add_script("answered");
    h.runtime->auto_save = false;  // what the explicit save wrote is what a crash would leave
    h.hooks->hold_at = "agent_end";
    auto sending = rt::spawn(h.conversation->send("answered", std::nullopt));
    ASSERT_TRUE(eventually([&] { return h.hooks->holding.load(); }));
    auto current = h.conversation->current_run();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status, runs::RunStatus::completed);  // its events say so already
    ASSERT_TRUE(wait(h.conversation->save()));
    h.hooks->release.cancel();
    ASSERT_TRUE(wait(sending.join()));

    auto resumed = resume_from(dirs.root());
    expect_history_and_runs_agree(*resumed);
}

// A child sends and saves (auto-save after each run, and a thread saving in a loop) and is killed at
// random moments; each resume, in a fresh session, shows history and runs that agree, and the next
// child carries on from it.
TEST(Persistence, KillDuringSendsAndSavesResumesAgreeing) {
    zelvor::testing::TempTree dirs;
    std::mt19937 random(std::random_device{}());
    int resumed_rounds = 0;
    for (int round = 0; round < 8; ++round) {
        // The random moment counts from when the child starts sending, not from the fork: a slow
        // start-up (a loaded machine, a sanitizer build) must not leave every round without a save.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            auto store = open_store(dirs.root());
            Harness c(store);
            c.runtime->store = store;  // straight to the file store, as a session has it
            if (auto record = load_session_data(*store, "s1")) {
                if (!restore_persisted_session_state(*c.runtime, *store, std::move(*record))) ::_exit(3);
            }
            c.script_runs();
            for (int n = 0; n < 2000; ++n) c.add_script("round " + std::to_string(round) + " prompt " + std::to_string(n));
            std::thread saver([&] {
                for (;;) (void)rt::block_on(SessionPersistenceContext::from_session(*c.runtime).save());
            });
            if (::write(ready[1], "r", 1) != 1) ::_exit(5);
            for (int n = 0; n < 2000; ++n) {
                (void)rt::block_on(c.conversation->send("round " + std::to_string(round) + " prompt " + std::to_string(n),
                                                        std::nullopt));
            }
            ::_exit(4);
        }
        ::close(ready[1]);
        char started = 0;
        pollfd waiting{ready[0], POLLIN, 0};
        const bool child_started = ::poll(&waiting, 1, 120'000) == 1 && ::read(ready[0], &started, 1) == 1;
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(child_started) << "child ended before sending: " << status;
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
        if (!fs::exists(dirs.root() / "s1.json") && !fs::exists(dirs.root() / "s1.json.commit")) continue;
        SCOPED_TRACE("round " + std::to_string(round));
        auto resumed = resume_from(dirs.root());
        expect_history_and_runs_agree(*resumed);
        ++resumed_rounds;
    }
    EXPECT_GT(resumed_rounds, 0);
}

// With a file store, the events of ended runs leave memory once saved; they read back as they were,
// go into a run file written anew, and come back on resume.
TEST(Persistence, SavedRunEventsReadBackFromTheStore) {
    zelvor::testing::TempTree dirs;
    auto store = open_store(dirs.root());
    Harness h(store);
    h.runtime->store = store;
    h.script_runs();
    std::vector<std::string> prompts = {"one", "two", "three"};
    std::map<std::string, std::vector<std::string>> kinds_of;
    for (const auto& prompt : prompts) {
        auto script = h.add_script(prompt);
        script->events = {agent::TextDeltaEvent{"thinking about " + prompt}, agent::ToolStartEvent{"c-" + prompt, "read"}};
        ASSERT_TRUE(wait(h.conversation->send(prompt, std::nullopt)));
    }
    auto event_kinds = [](const std::vector<runs::RunEventRecord>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(agent::event_type_name(e.event));
        return out;
    };
    const auto runs = h.conversation->runs();
    ASSERT_EQ(runs.size(), 3u);
    for (const auto& run : runs) {
        kinds_of[run.id] = event_kinds(h.conversation->run_events(run.id));
        EXPECT_EQ(kinds_of[run.id], (std::vector<std::string>{"text_delta", "tool_start", "agent_end"})) << run.prompt;
    }

    // The run file changed behind the store's back: the next save writes it whole, from what it holds.
    const fs::path runs_file = dirs.root() / "runs" / "s1.json";
    const std::string text = read_file(runs_file);
    fs::remove(runs_file);
    std::ofstream(runs_file, std::ios::binary) << text;
    auto script = h.add_script("four");
    ASSERT_TRUE(wait(h.conversation->send("four", std::nullopt)));

    auto resumed = resume_from(dirs.root());
    const auto back = resumed->conversation->runs();
    ASSERT_EQ(back.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(event_kinds(resumed->conversation->run_events(back[i].id)), kinds_of[back[i].id]) << back[i].prompt;
        EXPECT_EQ(event_kinds(h.conversation->run_events(back[i].id)), kinds_of[back[i].id]) << back[i].prompt;
    }
}

}  // namespace
}  // namespace zelvor::core::session_runs
