#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/util/large_buffer.h"
#include "core/store/session_data.h"
#include "core/store/session_store.h"

namespace zelvor::core::store {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

const std::string kRecord = R"({
  "id": "s1",
  "config": {
    "name": "",
    "workspace": "/w",
    "system_prompt": "You help.",
    "max_context_length": 200000,
    "auto_compact": true,
    "auto_compact_threshold": 0.8,
    "storage_type": "file",
    "planning_mode": "Auto",
    "goal_tracking": false
  },
  "state": "Active",
  "messages": [],
  "context_usage": {
    "used_tokens": 0,
    "max_tokens": 200000,
    "percent": 0.0,
    "turns": 0
  },
  "total_usage": {
    "prompt_tokens": 0,
    "completion_tokens": 0,
    "total_tokens": 0,
    "cache_read_tokens": null,
    "cache_write_tokens": null
  },
  "total_cost": 0.0,
  "model_name": "openai/gpt-x",
  "cost_records": [],
  "tool_names": [
    "bash",
    "read"
  ],
  "thinking_enabled": false,
  "thinking_budget": null,
  "created_at": 1700000000,
  "updated_at": 1700000000,
  "llm_config": {
    "provider": "openai",
    "model": "gpt-x",
    "base_url": null
  },
  "tasks": []
})";

std::string replace(std::string text, const std::string& from, const std::string& to) {
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

TEST(SessionRecord, RoundTripIsByteExact) {
    auto data = json::read<SessionData>(kRecord);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(json::write_pretty(*data), kRecord);
}

TEST(SessionRecord, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: reads
    };
    const std::vector<Case> cases = {
        {"no cost, cost records, tasks", replace(replace(replace(kRecord, "\"total_cost\": 0.0,", ""),
                                                         "\"cost_records\": [],", ""),
                                                 ",\n  \"tasks\": []", ""),
         nullptr},
        {"todos alias", replace(kRecord, "\"tasks\": []", "\"todos\": []"), nullptr},
        {"tasks and todos", replace(kRecord, "\"tasks\": []", "\"tasks\": [], \"todos\": []"),
         "duplicate field `tasks`"},
        {"missing tool_names", replace(kRecord, "\"tool_names\": [\n    \"bash\",\n    \"read\"\n  ],", ""),
         "missing field `tool_names`"},
        {"missing updated_at", replace(kRecord, "\"updated_at\": 1700000000,", ""), "missing field `updated_at`"},
        {"lower-case state", replace(kRecord, "\"Active\"", "\"active\""), "unknown variant `active`"},
        {"paused state", replace(kRecord, "\"Active\"", "\"Paused\""), nullptr},
        {"config defaults", replace(replace(kRecord, "\"storage_type\": \"file\",", ""), "\"planning_mode\": \"Auto\",", ""),
         nullptr},
        {"config without max_context_length", replace(kRecord, "\"max_context_length\": 200000,", ""),
         "missing field `max_context_length`"},
        {"unknown keys", replace(kRecord, "\"state\"", "\"extra\": {\"x\": 1}, \"state\""), nullptr},
        {"null optionals", replace(kRecord, "\"model_name\": \"openai/gpt-x\"", "\"model_name\": null"), nullptr},
    };
    for (const auto& c : cases) {
        auto data = json::read<SessionData>(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(data) << c.name << ": " << (data ? "" : data.error().message());
        } else {
            ASSERT_FALSE(data) << c.name;
            EXPECT_NE(data.error().message().find(c.error), std::string::npos) << c.name << ": " << data.error().message();
        }
    }
}

// Messages of every kind in one record; damaged ones name the record, field and place.
TEST(SessionRecord, MessagesOfEveryKind) {
    const std::string messages = R"([
    {"role": "user", "content": [{"type": "text", "text": "a \"quoted\" line\n"}]},
    {"role": "assistant", "content": [
      {"type": "thinking", "thinking": "hm", "signature": "sig"},
      {"type": "redacted_thinking", "data": "xx"},
      {"type": "tool_use", "id": "c1", "name": "read", "input": {"path": "a.txt", "n": [1, -2, 2.5, null, true]}}
    ], "reasoning_content": ""},
    {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "c1", "content": "text result", "is_error": false},
      {"type": "tool_result", "tool_use_id": "c2", "content": [
        {"type": "text", "text": "part"},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AAAA"}}
      ], "is_error": null},
      {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "QUJD"}}
    ]}
  ])";
    auto data = json::read<SessionData>(replace(kRecord, "\"messages\": []", "\"messages\": " + messages));
    ASSERT_TRUE(data) << data.error().message();
    ASSERT_EQ(data->messages.size(), 3u);
    auto list = json::read<std::vector<llm::Message>>(messages);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(data->messages, *list);
    const auto& use = std::get<llm::ToolUseBlock>(data->messages[1].content[2]);
    EXPECT_EQ(use.input, nlohmann::json::parse(R"({"path": "a.txt", "n": [1, -2, 2.5, null, true]})"));
    EXPECT_EQ(std::get<llm::TextBlock>(data->messages[0].content[0]).text, "a \"quoted\" line\n");
    auto again = json::read<SessionData>(json::write_pretty(*data));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->messages, data->messages);

    struct Case {
        const char* name;
        std::string message;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"duplicate role", R"({"role": "user", "role": "user", "content": []})", "duplicate field `role` at line 16 column 27"},
        {"content not a list", R"({"role": "user", "content": 5})", "invalid type: integer `5`, expected a sequence at line 16 column 33"},
        {"unknown block", R"({"role": "user", "content": [{"type": "video"}]})", "unknown variant `video`, expected one of `text`, `image`, `tool_use`, `tool_result` at line 16 column 50"},
        {"text without text", R"({"role": "user", "content": [{"type": "text"}]})", "missing field `text` at line 16 column 49"},
        {"thinking without signature", R"({"role": "assistant", "content": [{"type": "thinking", "thinking": "t"}]})", "missing field `signature` at line 16 column 75"},
        {"message not an object", R"("hi")", "invalid type: string \"hi\", expected struct Message at line 16 column 8"},
        {"result content a number",
         R"({"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c", "content": 1}]})",
         "data did not match any variant of untagged enum ToolResultContentField at line 16 column 90"},
        {"broken syntax", R"({"role": "user", "content": [}]})", "expected value at line 16 column 34"},
    };
    for (const auto& c : cases) {
        auto bad = json::read<SessionData>(replace(kRecord, "\"messages\": []", "\"messages\": [\n    " + c.message + "\n  ]"));
        ASSERT_FALSE(bad) << c.name;
        EXPECT_EQ(bad.error().message(), c.error) << c.name;
    }
}

TEST(SessionRecord, ApiKeyReadButNeverWritten) {
    auto data = json::read<SessionData>(replace(kRecord, "\"model\": \"gpt-x\",", "\"model\": \"gpt-x\", \"api_key\": \"sk-1\","));
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(data->llm_config->api_key, "sk-1");
    EXPECT_EQ(json::write_pretty(*data).find("sk-1"), std::string::npos);
}

TEST(SessionRecord, QueueConfigRoundTrips) {
    SessionData data = *json::read<SessionData>(kRecord);
    data.config.queue_config = queue::SessionQueueConfig{};
    data.config.queue_config->default_timeout_ms = 5000;
    std::string text = json::write_pretty(data);
    EXPECT_NE(text.find("\"defaultTimeoutMs\": 5000"), std::string::npos);
    auto back = json::read<SessionData>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->config.queue_config, data.config.queue_config);
    EXPECT_EQ(json::write_pretty(*back), text);
}

class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zelvor_store_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        auto store = FileSessionStore::open(dir_);
        ASSERT_TRUE(store);
        store_ = *store;
    }
    void TearDown() override { fs::remove_all(dir_); }

    SessionData record(std::string id) {
        SessionData data = *json::read<SessionData>(kRecord);
        data.id = std::move(id);
        return data;
    }

    fs::path dir_;
    std::shared_ptr<FileSessionStore> store_;
};

TEST(SafeSessionId, Table) {
    EXPECT_EQ(safe_session_id("a/b"), "a_b");
    EXPECT_EQ(safe_session_id("a\\b"), "a_b");
    EXPECT_EQ(safe_session_id("../x"), "__x");
    EXPECT_EQ(safe_session_id(".."), "_");
    EXPECT_EQ(safe_session_id("..."), "_.");
    EXPECT_EQ(safe_session_id("...."), "__");
    EXPECT_EQ(safe_session_id(".x"), ".x");
}

TEST_F(FileStoreTest, SaveLoadListDelete) {
    ASSERT_TRUE(store_->save(record("a/b")));
    std::ifstream in(dir_ / "a_b.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, replace(kRecord, "\"id\": \"s1\"", "\"id\": \"a/b\""));

    auto loaded = store_->load("a_b");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->id, "a/b");
    EXPECT_EQ(*store_->list(), std::vector<std::string>{"a_b"});
    EXPECT_TRUE(*store_->exists("a/b"));

    ASSERT_TRUE(store_->save_run_records("a/b", {}));
    auto runs = store_->load_run_records("a/b");
    ASSERT_TRUE(runs && *runs);
    EXPECT_TRUE((*runs)->empty());
    std::ifstream rin(dir_ / "runs" / "a_b.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(rin)), {}), "[]");

    // Entries that are not session files are not listed.
    std::ofstream(dir_ / "notes.JSON") << "x";
    std::ofstream(dir_ / ".json") << "x";
    std::ofstream(dir_ / "x.json.bak") << "x";
    fs::create_directories(dir_ / "d.json");
    auto ids = *store_->list();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a_b", "d"}));

    ASSERT_TRUE(store_->remove("a/b"));
    EXPECT_FALSE(*store_->exists("a/b"));
    EXPECT_FALSE(fs::exists(dir_ / "runs" / "a_b.json"));
    EXPECT_TRUE(fs::exists(dir_ / "runs"));
    auto none = store_->load("a/b");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(*store_->load_trace_events("nothing"));
    EXPECT_TRUE(store_->remove("nothing"));
}

// Trace files read back whole whatever the events hold, and whether written by this store or by hand.
TEST_F(FileStoreTest, TraceFilesReadBackInEveryForm) {
    trace::TraceEvent plain;
    plain.name = "read";
    plain.output_bytes = 3;
    trace::TraceEvent odd = plain;
    odd.name = "say \"h\u00e9\"\n";
    odd.metadata_keys = {"caf\u00e9"};
    odd.details = nlohmann::json{{"step_count", 1}};
    // Read as a list, and laid out as a sink keeps them (a resume's read).
    auto in_blocks = [this](const std::string& id) -> std::vector<trace::TraceEvent> {
        auto blocks = store_->load_trace_event_blocks(id);
        EXPECT_TRUE(blocks && *blocks) << (blocks ? "" : blocks.error().message());
        if (!blocks || !*blocks) return {};
        trace::InMemoryTraceSink sink;
        sink.replace_blocks(std::move(**blocks));
        return sink.events();
    };
    ASSERT_TRUE(store_->save_trace_events("t", {plain, odd, plain}));
    auto loaded = store_->load_trace_events("t");
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
    EXPECT_EQ(**loaded, (std::vector<trace::TraceEvent>{plain, odd, plain}));
    EXPECT_EQ(in_blocks("t"), (std::vector<trace::TraceEvent>{plain, odd, plain}));
    ASSERT_TRUE(store_->save_trace_events("p", {plain, plain}));
    EXPECT_EQ(in_blocks("p"), (std::vector<trace::TraceEvent>{plain, plain}));
    auto none = store_->load_trace_event_blocks("absent");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    std::ofstream(dir_ / "traces" / "hand.json")
        << R"([ {"name": "x", "kind": "tool_execution", "schema": "s", "success": true, "exit_code": 0,)"
           R"( "duration_ms": 1, "output_bytes": 2, "note": "kept out"} ])";
    auto by_hand = store_->load_trace_events("hand");
    ASSERT_TRUE(by_hand && *by_hand) << (by_hand ? "" : by_hand.error().message());
    ASSERT_EQ((*by_hand)->size(), 1u);
    EXPECT_EQ((**by_hand)[0].name, "x");
    EXPECT_EQ((**by_hand)[0].schema, "s");
    EXPECT_EQ(in_blocks("hand"), **by_hand);
}

// A long history is read back as saved, whichever reader takes it: the quick one for what this
// store writes, the full one for a history with an image; a history damaged deep inside gives the
// full reader's error.
TEST_F(FileStoreTest, SessionFilesReadBackInEveryForm) {
    SessionData data = record("long");
    std::string output;
    for (int line = 1; line <= 20; ++line) output += "    " + std::to_string(line) + "\tprint(\"caf\u00e9\")\n";
    for (int i = 0; i < 2500; ++i) {
        const std::string id = "call_" + std::to_string(i);
        data.messages.push_back(llm::Message{
            "assistant", {llm::TextBlock{"Reading."}, llm::ToolUseBlock{id, "read", {{"file_path", "m.py"}}}}, std::nullopt});
        data.messages.push_back(llm::Message::tool_result(id, output, i % 7 == 0));
    }
    ASSERT_TRUE(store_->save(data));
    auto loaded = store_->load("long");
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
    EXPECT_EQ((*loaded)->messages, data.messages);

    data.id = "image";
    data.messages.push_back(llm::Message::user_with_attachments("look", {llm::Attachment{"\x89PNG", "image/png"}}));
    ASSERT_TRUE(store_->save(data));
    auto with_image = store_->load("image");
    ASSERT_TRUE(with_image && *with_image) << (with_image ? "" : with_image.error().message());
    EXPECT_EQ((*with_image)->messages, data.messages);

    std::ifstream in(dir_ / "long.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::size_t at = text.find("\"role\": \"assistant\"", text.size() * 3 / 5);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 7, "\"rol\": ");
    std::ofstream(dir_ / "damaged.json") << text;
    auto damaged = store_->load("damaged");
    ASSERT_FALSE(damaged);
    auto expected = json::read<SessionData>(text);
    ASSERT_FALSE(expected);
    EXPECT_EQ(damaged.error().chain(),
              "Failed to parse session file: " + (dir_ / "damaged.json").string() + ": " + expected.error().chain());
}

TEST_F(FileStoreTest, DamagedFilesGiveTheirErrors) {
    std::ofstream(dir_ / "bad.json") << "{ not json";
    auto loaded = store_->load("bad");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "Failed to parse session file: " + (dir_ / "bad.json").string());
    EXPECT_TRUE(*store_->exists("bad"));

    fs::create_directories(dir_ / "runs");
    std::ofstream(dir_ / "runs" / "bad.json") << "[{\"snapshot\": {}}]";
    auto runs = store_->load_run_records("bad");
    ASSERT_FALSE(runs);
    EXPECT_EQ(runs.error().message(), "Failed to parse run records from " + (dir_ / "runs" / "bad.json").string());

    fs::create_directories(dir_ / "traces");
    std::ofstream(dir_ / "traces" / "bad.json") << "{}";
    auto traces = store_->load_trace_events("bad");
    ASSERT_FALSE(traces);
    EXPECT_EQ(traces.error().message(), "Failed to parse trace events from " + (dir_ / "traces" / "bad.json").string());
    auto blocks = store_->load_trace_event_blocks("bad");
    ASSERT_FALSE(blocks);
    EXPECT_EQ(blocks.error().chain(), traces.error().chain());
}

TEST_F(FileStoreTest, IdsNamingTheSharedDirectoriesAreRefused) {
    for (const std::string id : {"", "."}) {
        auto saved = store_->save(record(id));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), "Session error: Invalid session id: " + id);
        EXPECT_FALSE(store_->remove(id));
        EXPECT_FALSE(store_->load_artifacts(id));
        EXPECT_FALSE(store_->save_run_records(id, {}));
    }
}

// Ids with control characters would be cut short (NUL) or name odd files: refused like the
// directory-naming ids, on every operation.
TEST_F(FileStoreTest, IdsWithControlCharactersAreRefused) {
    ASSERT_TRUE(store_->save(record("victim")));
    ASSERT_TRUE(store_->save_run_records("victim", {}));
    for (const std::string& id : {std::string("victim.json\0", 12), std::string("victim\0", 7), std::string("a\nb"),
                                 std::string("tab\there"), std::string("del\x7f"), std::string("\x1b[2J"),
                                 std::string("nel\u0085"), std::string("\u0080x"), std::string("csi\u009b2J"),
                                 std::string("line\u2028sep"), std::string("para\u2029")}) {
        SCOPED_TRACE(::testing::PrintToString(id));
        auto saved = store_->save(record(id));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message().rfind("Session error: Invalid session id: ", 0), 0u)
            << saved.error().message();
        EXPECT_FALSE(store_->load(id));
        EXPECT_FALSE(store_->exists(id));
        EXPECT_FALSE(store_->remove(id));
        EXPECT_FALSE(store_->save_run_records(id, {}));
        EXPECT_FALSE(store_->load_run_records(id));
        EXPECT_FALSE(store_->save_artifacts(id, tools::ArtifactStore::with_limits(4, 1024)));
    }
    // The error shows each refused character as an escape, so it stays one line.
    for (const auto& [id, shown] : {std::pair<std::string, std::string>{"a\u0085b", "a\\u0085b"},
                                    {"a\u2028b", "a\\u2028b"},
                                    {"a\nb", "a\\u000ab"}}) {
        auto saved = store_->save(record(id));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), "Session error: Invalid session id: " + shown);
    }
    // Text that merely looks alike is a valid id: U+00A0 and U+2027 sit just beside the refused ranges.
    for (const std::string id : {"nbsp\u00a0", "dot\u2027", "caf\u00e9"}) {
        EXPECT_TRUE(store_->save(record(id))) << id;
        ASSERT_TRUE(store_->remove(id));
    }
    // The other session's files are untouched.
    auto victim = store_->load("victim");
    ASSERT_TRUE(victim && *victim);
    EXPECT_EQ((*victim)->id, "victim");
    EXPECT_TRUE(fs::exists(dir_ / "runs" / "victim.json"));
    EXPECT_EQ(*store_->list(), std::vector<std::string>{"victim"});
}

// Ids that map to one file name never overwrite or delete each other's records: the second is
// refused with an error naming both ids.
TEST_F(FileStoreTest, IdsSharingAFileNameAreRefused) {
    struct Case {
        std::string first, second;
    };
    for (const Case& c : {Case{"a/b", "a_b"}, Case{"a_b", "a/b"}, Case{"/", "_"}, Case{"..", "_"}, Case{"x\\y", "x/y"}}) {
        SCOPED_TRACE(c.first + " then " + c.second);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        SessionData first = record(c.first);
        first.tool_names = {"kept"};
        ASSERT_TRUE(store_->save(first));
        runs::InMemoryRunStore runs;
        runs.create_run(c.first, "kept run");
        ASSERT_TRUE(store_->save_run_records(c.first, runs.records()));
        ASSERT_TRUE(store_->save_trace_events(c.first, {trace::TraceEvent{}}));

        auto saved = store_->save(record(c.second));
        ASSERT_FALSE(saved);
        const std::string text = saved.error().chain();
        EXPECT_NE(text.find(c.first), std::string::npos) << text;
        EXPECT_NE(text.find(c.second), std::string::npos) << text;
        EXPECT_FALSE(store_->save_run_records(c.second, {}));
        EXPECT_FALSE(store_->save_trace_events(c.second, {}));
        EXPECT_FALSE(store_->save_verification_reports(c.second, {}));
        EXPECT_FALSE(store_->save_artifacts(c.second, tools::ArtifactStore::with_limits(4, 1024)));
        EXPECT_FALSE(store_->remove(c.second));

        auto loaded = store_->load(c.first);
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ((*loaded)->id, c.first);
        EXPECT_EQ((*loaded)->tool_names, std::vector<std::string>{"kept"});
        auto kept_runs = store_->load_run_records(c.first);
        ASSERT_TRUE(kept_runs && *kept_runs);
        ASSERT_EQ((*kept_runs)->size(), 1u);
        EXPECT_EQ((**kept_runs)[0].snapshot.prompt, "kept run");
        EXPECT_EQ((*store_->load_trace_events(c.first))->size(), 1u);

        // The owner itself saves and deletes as before.
        EXPECT_TRUE(store_->save(first));
        EXPECT_TRUE(store_->remove(c.first));
        EXPECT_TRUE(store_->save(record(c.second)));
    }
}

// What cannot be read is "Failed to read ...", what is read but damaged is "Failed to parse ...", and
// both carry what went wrong beneath.
TEST_F(FileStoreTest, ReadErrorsTable) {
    struct Case {
        std::string what;
        fs::path path;
        std::function<void(const fs::path&)> make;
        std::function<base::Result<void>()> load;
        std::string message;  // the outermost message, "{}" for the path
        std::string cause;    // found in the chain below it
    };
    auto as_void = [](auto result) -> base::Result<void> {
        if (!result) return std::move(result).error();
        return {};
    };
    auto directory = [](const fs::path& p) { fs::create_directories(p); };
    auto bad_utf8 = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << "[\"\xff\xfe\"]";
    };
    auto damaged = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << "[\n  {\n    \"snapshot\": {}\n  }\n]";
    };
    // Not UTF-8 where no string stands, and after a part that is damaged too: still a read error.
    auto bad_utf8_outside = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << "[1, \xc3]";
    };
    auto damaged_then_bad_utf8 = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << "{\"id\": 5, \"x\": \"\xe2\x82\"}";
    };
    const std::string not_utf8 = "stream did not contain valid UTF-8 (invalid byte at offset ";
    const std::vector<Case> cases = {
        {"session dir", dir_ / "s.json", directory, [&] { return as_void(store_->load("s")); },
         "Failed to read session file: {}", "directory"},
        {"session utf8", dir_ / "s.json", bad_utf8, [&] { return as_void(store_->load("s")); },
         "Failed to read session file: {}", not_utf8 + "2)"},
        {"session utf8 outside strings", dir_ / "s.json", bad_utf8_outside, [&] { return as_void(store_->load("s")); },
         "Failed to read session file: {}", not_utf8 + "4)"},
        {"session damaged and not utf8", dir_ / "s.json", damaged_then_bad_utf8,
         [&] { return as_void(store_->load("s")); }, "Failed to read session file: {}", not_utf8 + "16)"},
        {"session damaged", dir_ / "s.json", [](const fs::path& p) { std::ofstream(p) << "{\n  \"id\": 5\n}"; },
         [&] { return as_void(store_->load("s")); }, "Failed to parse session file: {}", "line 2"},
        {"runs dir", dir_ / "runs" / "s.json", directory, [&] { return as_void(store_->load_run_records("s")); },
         "Failed to read run records from {}", "directory"},
        {"runs utf8", dir_ / "runs" / "s.json", bad_utf8, [&] { return as_void(store_->load_run_records("s")); },
         "Failed to read run records from {}", not_utf8 + "2)"},
        {"runs damaged", dir_ / "runs" / "s.json", damaged, [&] { return as_void(store_->load_run_records("s")); },
         "Failed to parse run records from {}", "missing field `id` at line 3"},
        {"traces utf8", dir_ / "traces" / "s.json", bad_utf8, [&] { return as_void(store_->load_trace_events("s")); },
         "Failed to read trace events from {}", not_utf8 + "2)"},
        {"reports utf8", dir_ / "verification" / "s.json", bad_utf8_outside,
         [&] { return as_void(store_->load_verification_reports("s")); }, "Failed to read verification reports from {}",
         not_utf8 + "4)"},
        {"reports dir", dir_ / "verification" / "s.json", directory,
         [&] { return as_void(store_->load_verification_reports("s")); }, "Failed to read verification reports from {}",
         "directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(c.path);
        c.make(c.path);
        auto loaded = c.load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), fmt::format(fmt::runtime(c.message), c.path.string()));
        EXPECT_NE(loaded.error().chain().find(c.cause), std::string::npos) << loaded.error().chain();
        fs::remove_all(c.path);
    }
}

TEST_F(FileStoreTest, RunRecordsRoundTrip) {
    runs::InMemoryRunStore runs;
    auto run = runs.create_run("s", "p");
    runs.record_event(run.id, agent::StartEvent{"p"});
    ASSERT_TRUE(store_->save_run_records("s", runs.records()));
    auto loaded = store_->load_run_records("s");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(json::write_pretty(**loaded), json::write_pretty(runs.records()));
}

// A child process saves in a loop and is killed mid-save: every file left is whole.
TEST_F(FileStoreTest, KillDuringSaveLeavesLoadableFiles) {
    SessionData big = record("crash");
    for (int i = 0; i < 2000; ++i) big.tool_names.push_back("tool_" + std::to_string(i) + std::string(200, 'x'));
    runs::InMemoryRunStore runs;
    auto run = runs.create_run("crash", "p");
    for (int i = 0; i < 500; ++i) runs.record_event(run.id, agent::TextDeltaEvent{std::string(100, 'y')});
    auto records = runs.records();
    ASSERT_TRUE(store_->save(big));
    ASSERT_TRUE(store_->save_run_records("crash", records));

    for (int round = 0; round < 5; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                (void)store_->save(big);
                (void)store_->save_run_records("crash", records);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        auto loaded = store_->load("crash");
        ASSERT_TRUE(loaded) << loaded.error().message();
        ASSERT_TRUE(*loaded);
        EXPECT_EQ((*loaded)->tool_names.size(), big.tool_names.size());
        auto loaded_runs = store_->load_run_records("crash");
        ASSERT_TRUE(loaded_runs) << loaded_runs.error().message();
        EXPECT_EQ((**loaded_runs)[0].events.size(), 500u);
    }
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Saving the run store again writes only what changed, and the file always reads as the whole array
// written at once would: new runs are appended in place, a changed or foreign file is written anew.
TEST_F(FileStoreTest, RunFileWritesWhatChanged) {
    runs::InMemoryRunStore runs;
    const fs::path path = dir_ / "runs" / "s.json";
    auto save_and_check = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(store_->save_runs("s", runs.saved_runs()));
        EXPECT_EQ(file_text(path), json::write_pretty(runs.records()));
        auto loaded = store_->load_run_records("s");
        ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
        EXPECT_EQ(json::write_pretty(**loaded), json::write_pretty(runs.records()));
    };
    save_and_check("empty");
    EXPECT_EQ(file_text(path), "[]");
    auto add_run = [&](const std::string& prompt) {
        auto run = runs.create_run("s", prompt);
        runs.record_event(run.id, agent::StartEvent{prompt});
        runs.record_event(run.id, agent::TextDeltaEvent{"line one\nline \"two\" {[,:]}"});
        agent::ToolEndEvent end;
        end.id = "t1";
        end.name = "bash";
        end.output = "ok";
        end.metadata = nlohmann::json{{"a", nlohmann::json::array()}, {"b", nlohmann::json::object()}, {"c", 1.5}};
        runs.record_event(run.id, end);
        // A written file's text, streamed in the call's arguments and repeated in its tool_end.
        const std::string written(runs::EventLogText::kMinRepeat, '{');
        const std::string arguments = json::dump(nlohmann::json{{"content", written + "\n\"x\""}});
        runs.record_event(run.id, agent::ToolStartEvent{"t2", "write"});
        runs.record_event(run.id, agent::ToolInputDeltaEvent{arguments.substr(0, 100)});
        runs.record_event(run.id, agent::ToolInputDeltaEvent{arguments.substr(100)});
        end.id = "t2";
        end.metadata = nlohmann::json{{"after", written + "\n\"x\""}, {"file_path", "a,b:[c]"}};
        runs.record_event(run.id, end);
        runs.record_event(run.id, agent::EndEvent{"done", {}, {}, std::nullopt});
        return run.id;
    };
    const std::string first = add_run("first");
    save_and_check("first run into an empty file");
    const std::uint64_t inode = inode_of(path);
    add_run("second");
    add_run("third");
    save_and_check("two appended");
    EXPECT_EQ(inode_of(path), inode) << "appended in place";
    runs.create_run("s", "no events yet");
    save_and_check("a run without events");
    EXPECT_EQ(inode_of(path), inode);

    runs.mark_failed(first, "changed later");
    save_and_check("an earlier run changed");
    EXPECT_NE(inode_of(path), inode) << "written anew";

    std::ofstream(path, std::ios::trunc) << "[]";
    add_run("fourth");
    save_and_check("the file was replaced meanwhile");
}

// Saves that follow one another without a read between them: a run that changed since the last save
// is written again wherever it stands, whether the file is appended to or written anew.
TEST_F(FileStoreTest, RunsChangedBetweenSavesAreWrittenAgain) {
    runs::InMemoryRunStore runs;
    const fs::path path = dir_ / "runs" / "t.json";
    std::vector<std::string> ids;
    for (const char* prompt : {"one", "two", "three"}) {
        auto run = runs.create_run("t", prompt);
        runs.record_event(run.id, agent::StartEvent{prompt});
        ids.push_back(run.id);
    }
    ASSERT_TRUE(store_->save_runs("t", runs.saved_runs()));
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"nothing changed", [] {}},
        {"the first run ended", [&] { (void)runs.mark_completed(ids[0], "done"); }},
        {"an event in the middle run", [&] { runs.record_event(ids[1], agent::TextDeltaEvent{"more"}); }},
        {"a new run", [&] { ids.push_back(runs.create_run("t", "four").id); }},
        {"the last run failed and one more", [&] {
             (void)runs.mark_failed(ids.back(), "broke");
             ids.push_back(runs.create_run("t", "five").id);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        ASSERT_TRUE(store_->save_runs("t", runs.saved_runs()));
        EXPECT_EQ(file_text(path), json::write_pretty(runs.records()));
    }
}

// The same over runs enough for several chunks of saved runs: a chunk the last save wrote is passed
// over without its runs being looked at, so a change anywhere in one it did not write must still be
// found, and the file must read as written whole.
TEST_F(FileStoreTest, RunsInChunksWrittenBeforeAreTakenAsWritten) {
    runs::InMemoryRunStore runs;
    const fs::path path = dir_ / "runs" / "c.json";
    constexpr std::size_t kChunk = runs::SavedRuns::kChunkRuns;
    std::vector<std::string> ids;
    auto add = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            ids.push_back(runs.create_run("c", "run " + std::to_string(ids.size())).id);
            runs.record_event(ids.back(), agent::TextDeltaEvent{"text of " + ids.back()});
        }
    };
    add(2 * kChunk + 10);
    ASSERT_TRUE(store_->save_runs("c", runs.saved_runs()));
    struct Step {
        const char* name;
        std::function<void()> change;
        bool in_place;
    };
    const Step steps[] = {
        {"nothing changed", [] {}, true},
        {"runs added up to a chunk's end", [&] { add(kChunk - 10); }, true},
        {"one more, in a chunk of its own", [&] { add(1); }, true},
        {"an event in the first chunk", [&] { runs.record_event(ids[3], agent::TextDeltaEvent{"later"}); }, false},
        {"an event in the middle chunk and runs added", [&] {
             runs.record_event(ids[kChunk + 5], agent::TextDeltaEvent{"later"});
             add(3);
         }, false},
        {"the last run of a full chunk ended", [&] { (void)runs.mark_completed(ids[2 * kChunk - 1], "done"); }, false},
        {"many added", [&] { add(2 * kChunk); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::uint64_t before = inode_of(path);
        step.change();
        ASSERT_TRUE(store_->save_runs("c", runs.saved_runs()));
        EXPECT_EQ(file_text(path), json::write_pretty(runs.records()));
        // A file written anew is made while the old one still stands, so it cannot have its inode.
        if (step.in_place) {
            EXPECT_EQ(inode_of(path), before) << "appended in place";
        } else {
            EXPECT_NE(inode_of(path), before) << "written anew";
        }
    }

    // Ended and saved, the runs leave memory; saving the chunks made anew without them changes nothing.
    for (const std::string& id : ids) (void)runs.mark_completed(id, "done");
    const runs::SavedRuns ended = runs.saved_runs();
    ASSERT_TRUE(store_->save_runs("c", ended));
    const std::string written = file_text(path);
    runs.keep_on_disk(ended, [&](const std::string& run_id) -> std::optional<std::vector<runs::RunEventRecord>> {
        auto events = store_->load_run_events("c", run_id);
        if (!events || !*events) return std::nullopt;
        return std::move(**events);
    });
    const std::uint64_t before = inode_of(path);
    ASSERT_TRUE(store_->save_runs("c", runs.saved_runs()));
    EXPECT_EQ(file_text(path), written);
    EXPECT_EQ(inode_of(path), before);
    add(1);
    ASSERT_TRUE(store_->save_runs("c", runs.saved_runs()));
    EXPECT_EQ(file_text(path), json::write_pretty(runs.records()));
    EXPECT_EQ(inode_of(path), before) << "appended in place";
}

// A crash in the middle of an append leaves the file cut short; it reads as it was before the append,
// and the next save writes it whole again.
TEST_F(FileStoreTest, CutAppendReadsAsBefore) {
    runs::InMemoryRunStore runs;
    auto run = runs.create_run("s", "kept");
    runs.record_event(run.id, agent::TextDeltaEvent{"x"});
    ASSERT_TRUE(store_->save_runs("s", runs.saved_runs()));
    const fs::path path = dir_ / "runs" / "s.json";
    const std::string before = file_text(path);
    auto next = runs.create_run("s", "lost");
    runs.record_event(next.id, agent::TextDeltaEvent{std::string(5000, 'y')});
    ASSERT_TRUE(store_->save_runs("s", runs.saved_runs()));
    const std::string after = file_text(path);
    ASSERT_GT(after.size(), before.size());

    // As the append leaves things when it stops part way: the marker holds the old size.
    for (std::size_t cut : {before.size() - 2, before.size() - 1, before.size() + 10, after.size() - 1}) {
        SCOPED_TRACE(cut);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << after.substr(0, cut) << (cut < before.size() ? before.substr(cut) : "");
        std::ofstream(path.string() + ".undo") << before.size() << "\n";
        auto loaded = store_->load_run_records("s");
        ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
        ASSERT_EQ((*loaded)->size(), 1u);
        EXPECT_EQ((**loaded)[0].snapshot.prompt, "kept");
    }
    // A whole file is read as it is, whatever the marker says.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << after;
    auto loaded = store_->load_run_records("s");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->size(), 2u);
    // The next save notices the file is not as it left it and writes it whole.
    ASSERT_TRUE(store_->save_runs("s", runs.saved_runs()));
    EXPECT_EQ(file_text(path), json::write_pretty(runs.records()));
    EXPECT_FALSE(fs::exists(path.string() + ".undo"));
}

// Files of some megabytes are read into memory of their own: they read as small ones do, cut appends
// and damage included.
TEST_F(FileStoreTest, LargeFilesReadAsSmallOnes) {
    const std::size_t large = 2 * base::util::LargeBuffer::mapped_from() + 123;
    for (std::size_t size : {std::size_t{300}, large}) {
        SCOPED_TRACE(size);
        // A session whose text spans the buffer, escapes at both ends.
        SessionData data = record("big");
        data.messages.push_back(llm::Message::user("\"" + std::string(size, 'm') + "\u00e9\n"));
        ASSERT_TRUE(store_->save(data));
        auto loaded = store_->load("big");
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ(json::write_pretty(**loaded), json::write_pretty(data));

        // Damage at the end is found there; a byte that is not UTF-8 at the end is named by its offset.
        const fs::path path = dir_ / "big.json";
        std::string text = file_text(path);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text.substr(0, text.size() - 1);
        auto cut = store_->load("big");
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().message(), "Failed to parse session file: " + path.string());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text.substr(0, text.size() - 2) << "\xff}";
        auto bad = store_->load("big");
        ASSERT_FALSE(bad);
        EXPECT_NE(bad.error().chain().find("invalid byte at offset " + std::to_string(text.size() - 2)),
                  std::string::npos)
            << bad.error().chain();

        // A cut append to a large run file reads as the file did before it.
        runs::InMemoryRunStore runs;
        auto kept = runs.create_run("r", "kept");
        runs.record_event(kept.id, agent::TextDeltaEvent{std::string(size, 'k')});
        ASSERT_TRUE(store_->save_runs("r", runs.saved_runs()));
        const fs::path runs_path = dir_ / "runs" / "r.json";
        const std::string before = file_text(runs_path);
        auto lost = runs.create_run("r", "lost");
        runs.record_event(lost.id, agent::TextDeltaEvent{"y"});
        ASSERT_TRUE(store_->save_runs("r", runs.saved_runs()));
        const std::string after = file_text(runs_path);
        std::ofstream(runs_path, std::ios::binary | std::ios::trunc) << after.substr(0, before.size() + 10);
        std::ofstream(runs_path.string() + ".undo") << before.size() << "\n";
        auto read = store_->load_run_records("r");
        ASSERT_TRUE(read && *read) << (read ? "" : read.error().chain());
        ASSERT_EQ((*read)->size(), 1u);
        EXPECT_EQ((**read)[0].events.size(), 1u);
        EXPECT_EQ(json::write_pretty((**read)[0]), json::write_pretty(runs.records()[0]));
        ASSERT_TRUE(store_->remove("big"));
        ASSERT_TRUE(store_->remove("r"));
    }
}

// Snapshots and one run's events are read from the run file without parsing the rest, and agree with
// the records read whole, whatever the texts hold; a file laid out otherwise is read whole.
TEST_F(FileStoreTest, RunSnapshotsAndOneRunsEventsAgreeWithTheWholeFile) {
    runs::InMemoryRunStore runs;
    for (const std::string text : {"plain", "a line\n  }\n]\n  },\n  {\n    \"snapshot\": {", "\u00e9\t\"q\""}) {
        auto run = runs.create_run("s", "prompt " + text);
        runs.record_event(run.id, agent::TextDeltaEvent{text});
        runs.record_event(run.id, agent::TurnEndEvent{1, {}});
        (void)runs.mark_completed(run.id, text);
    }
    (void)runs.create_run("s", "no events yet");
    const std::vector<runs::RunRecord> records = runs.records();
    auto snapshots_of = [](const std::vector<runs::RunRecord>& from) {
        std::vector<runs::RunSnapshot> out;
        for (const auto& r : from) out.push_back(r.snapshot);
        return out;
    };
    const fs::path path = dir_ / "runs" / "s.json";
    auto agrees = [&](const std::vector<runs::RunRecord>& expected) {
        auto snapshots = store_->load_run_snapshots("s");
        ASSERT_TRUE(snapshots && *snapshots) << (snapshots ? "absent" : snapshots.error().chain());
        EXPECT_EQ(**snapshots, snapshots_of(expected));
        for (const auto& record : expected) {
            auto events = store_->load_run_events("s", record.snapshot.id);
            ASSERT_TRUE(events && *events) << record.snapshot.prompt;
            auto last = std::find_if(expected.rbegin(), expected.rend(),
                                     [&](const auto& r) { return r.snapshot.id == record.snapshot.id; });
            EXPECT_EQ(json::write(**events), json::write(last->events)) << record.snapshot.prompt;
        }
        auto unknown = store_->load_run_events("s", "run-unknown");
        ASSERT_TRUE(unknown);
        EXPECT_FALSE(*unknown);
    };
    ASSERT_TRUE(store_->save_runs("s", runs.saved_runs()));
    agrees(records);

    // Written by hand or by another program: compact, another indentation, one id twice (the later
    // run is the one read back).
    std::vector<runs::RunRecord> twice = records;
    twice.push_back(records[0]);
    twice.back().snapshot.result_text = "later";
    twice.back().events.pop_back();
    const std::vector<std::pair<std::string, std::vector<runs::RunRecord>>> other_layouts = {
        {json::write(records), records},
        {nlohmann::json::parse(json::write(records)).dump(4), records},
        {json::write_pretty(twice), twice},
    };
    for (const auto& [text, expected] : other_layouts) {
        SCOPED_TRACE(text.substr(0, 40));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        agrees(expected);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "[]";
    auto none = store_->load_run_snapshots("s");
    ASSERT_TRUE(none && *none);
    EXPECT_TRUE((*none)->empty());

    // Damage in a snapshot fails as reading the records does; damage in a run's events shows when they
    // are read.
    const std::string pretty = json::write_pretty(records);
    std::string bad_snapshot = pretty;
    bad_snapshot.replace(bad_snapshot.find("\"status\": \"completed\""), 22, "\"status\": \"unheard\"  ");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad_snapshot;
    auto failed = store_->load_run_snapshots("s");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), store_->load_run_records("s").error().chain());

    std::string bad_events = pretty;
    bad_events.replace(bad_events.find("\"turn_end\""), 10, "\"turn_xxx\"");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad_events;
    auto read = store_->load_run_snapshots("s");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, snapshots_of(records));
    auto events = store_->load_run_events("s", records[0].snapshot.id);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().chain(), store_->load_run_records("s").error().chain());
    EXPECT_TRUE(*store_->load_run_events("s", records[1].snapshot.id));
}

// A run file of many runs, some longer than what is read of it at a time, reads as a small one; one cut
// short or followed by anything reads as reading it whole does.
TEST_F(FileStoreTest, RunFilesReadInPartsAgreeWithTheWholeFile) {
    runs::InMemoryRunStore runs;
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i) {
        auto run = runs.create_run("p", "prompt " + std::to_string(i));
        const std::size_t size = i == 17 ? 600'000 : std::uniform_int_distribution<std::size_t>(1, 40'000)(random);
        runs.record_event(run.id, agent::TextDeltaEvent{std::string(size, static_cast<char>('a' + i % 26))});
        runs.record_event(run.id, agent::TurnEndEvent{1, {}});
        (void)runs.mark_completed(run.id, "done " + std::to_string(i));
    }
    const std::vector<runs::RunRecord> records = runs.records();
    ASSERT_TRUE(store_->save_runs("p", runs.saved_runs()));
    const fs::path path = dir_ / "runs" / "p.json";
    const std::string text = file_text(path);
    ASSERT_GT(text.size(), std::size_t{1'000'000});

    auto snapshots = store_->load_run_snapshots("p");
    ASSERT_TRUE(snapshots && *snapshots) << (snapshots ? "absent" : snapshots.error().chain());
    ASSERT_EQ((*snapshots)->size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ((**snapshots)[i], records[i].snapshot) << i;
    for (std::size_t i : {std::size_t{0}, std::size_t{16}, std::size_t{17}, std::size_t{18}, records.size() - 1}) {
        auto events = store_->load_run_events("p", records[i].snapshot.id);
        ASSERT_TRUE(events && *events) << i;
        EXPECT_EQ(json::write(**events), json::write(records[i].events)) << i;
    }

    // Damaged events in the longest run and in the last one: the snapshots still read, in parts (read
    // whole, the file does not), and so do the other runs' events.
    std::string bad_events = text;
    for (std::size_t run : {std::size_t{17}, records.size() - 1}) {
        const std::size_t at = bad_events.find("\"turn_end\"", bad_events.find(records[run].snapshot.id));
        ASSERT_NE(at, std::string::npos);
        bad_events.replace(at, 10, "\"turn_xxx\"");
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad_events;
    ASSERT_FALSE(store_->load_run_records("p"));
    auto read = store_->load_run_snapshots("p");
    ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().chain());
    ASSERT_EQ((*read)->size(), records.size());
    EXPECT_EQ((*read)->back(), records.back().snapshot);
    auto other = store_->load_run_events("p", records[18].snapshot.id);
    ASSERT_TRUE(other && *other) << (other ? "absent" : other.error().chain());
    EXPECT_EQ(json::write(**other), json::write(records[18].events));
    EXPECT_FALSE(store_->load_run_events("p", records[17].snapshot.id));

    const std::vector<std::string> damaged = {
        text.substr(0, text.size() - 1),         // no closing bracket
        text.substr(0, text.size() - 2),         // nor the line break before it
        text.substr(0, text.size() / 2),         // in some run's events
        text.substr(0, (std::size_t{256} << 10) + 5),
        text + "\n",                             // a blank after the array: still JSON
        text + "[]",
    };
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes.size());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        auto in_parts = store_->load_run_snapshots("p");
        auto events = store_->load_run_events("p", records[17].snapshot.id);
        auto whole = store_->load_run_records("p");
        ASSERT_EQ(static_cast<bool>(in_parts), static_cast<bool>(whole));
        ASSERT_EQ(static_cast<bool>(events), static_cast<bool>(whole));
        if (!whole) {
            EXPECT_EQ(in_parts.error().chain(), whole.error().chain());
            EXPECT_EQ(events.error().chain(), whole.error().chain());
            continue;
        }
        ASSERT_TRUE(*in_parts && *events);
        ASSERT_EQ((*in_parts)->size(), records.size());
        EXPECT_EQ((**in_parts)[17], records[17].snapshot);
        EXPECT_EQ(json::write(**events), json::write(records[17].events));
    }
}

// A child process appends runs and is killed at random moments: every run whose save returned is in
// the file, and the file always reads.
TEST_F(FileStoreTest, KillDuringAppendsLosesNoSavedRun) {
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 12; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            runs::InMemoryRunStore runs;
            if (auto old = store_->load_run_records("crash"); old && *old) runs.replace_records(std::move(**old));
            for (std::uint32_t n = static_cast<std::uint32_t>(runs.list_runs().size());; ++n) {
                auto run = runs.create_run("crash", "run " + std::to_string(n));
                for (int e = 0; e < 40; ++e) runs.record_event(run.id, agent::TextDeltaEvent{std::string(300, 'z')});
                if (!store_->save_runs("crash", runs.saved_runs())) ::_exit(3);
                std::uint32_t saved = n + 1;
                if (::write(pipe_fds[1], &saved, sizeof saved) != sizeof saved) ::_exit(4);
            }
        }
        ::close(pipe_fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        std::uint32_t saved = 0, value = 0;
        while (::read(pipe_fds[0], &value, sizeof value) == sizeof value) saved = value;
        ::close(pipe_fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;

        auto loaded = store_->load_run_records("crash");
        ASSERT_TRUE(loaded) << loaded.error().chain();
        if (saved == 0) continue;
        ASSERT_TRUE(*loaded);
        ASSERT_GE((*loaded)->size(), saved);
        for (std::uint32_t i = 0; i < saved; ++i) {
            EXPECT_EQ((**loaded)[i].snapshot.prompt, "run " + std::to_string(i));
            EXPECT_EQ((**loaded)[i].events.size(), 40u);
        }
    }
}

// One save of a session whose record holds `messages` user messages and whose run store holds `runs`
// runs, with a trace event per run.
struct SaveParts {
    runs::InMemoryRunStore runs;
    trace::InMemoryTraceSink traces;
    SessionData record;

    SessionSave take() {
        SessionSave save;
        save.record = record;
        save.traces = traces.view();
        save.runs = runs.saved_runs();
        return save;
    }
    void add_run(const std::string& prompt) {
        auto run = runs.create_run(record.id, prompt);
        runs.record_event(run.id, agent::TextDeltaEvent{"answer to " + prompt});
        (void)runs.mark_completed(run.id, "answer to " + prompt);
        record.messages.push_back(llm::Message::user(prompt));
        trace::TraceEvent event;
        event.name = "bash";
        event.success = true;
        event.output_bytes = prompt.size();
        event.details = nlohmann::json{{"command", prompt}, {"nested", {{"a", {1, 2}}, {"b", nlohmann::json::object()}}}};
        traces.record(event);
    }
};

// The prompts of the stored record and of the stored runs, which one save writes together.
std::pair<std::vector<std::string>, std::vector<std::string>> stored_prompts(FileSessionStore& store,
                                                                             const std::string& id) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    auto record = store.load(id);
    EXPECT_TRUE(record) << record.error().chain();
    if (record && *record) {
        for (const auto& m : (*record)->messages) out.first.push_back(m.text());
    }
    auto runs = store.load_run_records(id);
    EXPECT_TRUE(runs) << runs.error().chain();
    if (runs && *runs) {
        for (const auto& r : **runs) out.second.push_back(r.snapshot.prompt);
    }
    return out;
}

// A save whose writes fail part way stores all of it or none of it: failing before it commits leaves
// the earlier save; failing after (the files not yet moved into place, as a crash would) is finished
// by the next reader.
TEST_F(FileStoreTest, TheFilesOfOneSaveTakeEffectTogether) {
    struct Case {
        const char* name;
        bool committed;  // the failure comes after the save took effect
    };
    for (const Case& c : {Case{"before the commit", false}, Case{"after the commit", true}}) {
        SCOPED_TRACE(c.name);
        const std::string id = c.committed ? "late" : "early";
        SaveParts parts;
        parts.record = record(id);
        parts.add_run("first");
        ASSERT_TRUE(store_->save_session(parts.take()));
        parts.add_run("second");

        // The run file cannot be written: its directory is a plain file (fails while staging), or its
        // place is taken by a directory (fails when moved into place).
        const fs::path runs_file = dir_ / "runs" / (id + ".json");
        fs::path obstacle;
        if (c.committed) {
            fs::remove(runs_file);
            fs::create_directories(runs_file / "busy");
            obstacle = runs_file;
        } else {
            fs::rename(dir_ / "runs", dir_ / "runs.kept");
            std::ofstream(dir_ / "runs") << "not a directory";
            obstacle = dir_ / "runs";
        }
        EXPECT_FALSE(store_->save_session(parts.take()));
        fs::remove_all(obstacle);
        if (!c.committed) fs::rename(dir_ / "runs.kept", dir_ / "runs");

        auto fresh = *FileSessionStore::open(dir_);
        auto [messages, prompts] = stored_prompts(*fresh, id);
        EXPECT_EQ(messages, prompts);
        EXPECT_EQ(prompts.size(), c.committed ? 2u : 1u);
        EXPECT_FALSE(fs::exists(dir_ / (id + ".json.commit")));
    }
}

// An append that fails once its save has taken effect (here the file size limit stops the run file's)
// is made by the next reader from what the save committed, with the rest of that save.
TEST_F(FileStoreTest, AnAppendLeftUndoneAfterTheCommitIsMadeByTheNextReader) {
    SaveParts parts;
    parts.record = record("limit");
    // The run file holds the first prompt three times (prompt, event, result), the others once.
    const std::string first = "first " + std::string(64 << 10, '.');
    parts.add_run(first);
    ASSERT_TRUE(store_->save_session(parts.take()));
    const fs::path runs_file = dir_ / "runs" / "limit.json";
    const std::uintmax_t runs_size = fs::file_size(runs_file);
    parts.add_run("second");
    // The run file's append begins 2 bytes before its end; every other file of the save stays below.
    const rlim_t limit = runs_size - 2;
    ASSERT_LT(fs::file_size(dir_ / "limit.json") + 4096, limit);
    ASSERT_LT(fs::file_size(dir_ / "traces" / "limit.json") + 4096, limit);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        const rlimit fsize{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(3);
        ::_exit(store_->save_session(parts.take()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 1) << "the save should fail at the run file";
    ASSERT_TRUE(fs::exists(dir_ / "limit.json.commit"));
    EXPECT_EQ(fs::file_size(runs_file), runs_size);

    auto fresh = *FileSessionStore::open(dir_);
    auto [messages, prompts] = stored_prompts(*fresh, "limit");
    EXPECT_EQ(messages, (std::vector<std::string>{first, "second"}));
    EXPECT_EQ(prompts, messages);
    EXPECT_FALSE(fs::exists(dir_ / "limit.json.commit"));
    auto traces = fresh->load_trace_events("limit");
    ASSERT_TRUE(traces && *traces);
    EXPECT_EQ((*traces)->size(), 2u);
}

// What a crash right after a save's commit leaves: the old files, the new record staged beside its
// own, and the commit file naming the writes. The next reader finishes the save from it: with the
// appends in the commit file, with them staged beside their targets (as earlier versions wrote them),
// or over files that hold them already (the crash came later). A commit file whose appended bytes do
// not add up to what it names is not followed, and the old save stays.
TEST_F(FileStoreTest, ACommittedSaveIsFinishedFromItsCommitFile) {
    enum class Form { appends_inline, appends_staged, appends_made, bytes_short };
    for (Form form : {Form::appends_inline, Form::appends_staged, Form::appends_made, Form::bytes_short}) {
        const std::string id = "c" + std::to_string(static_cast<int>(form));
        SCOPED_TRACE(id);
        SaveParts parts;
        parts.record = record(id);
        parts.add_run("first");
        ASSERT_TRUE(store_->save_session(parts.take()));
        const std::vector<std::string> files = {id + ".json", "runs/" + id + ".json", "traces/" + id + ".json"};
        std::vector<std::string> before, after;
        for (const std::string& f : files) before.push_back(file_text(dir_ / f));
        parts.add_run("second");
        ASSERT_TRUE(store_->save_session(parts.take()));
        for (const std::string& f : files) after.push_back(file_text(dir_ / f));

        auto put = [&](const std::string& relative, const std::string& text) {
            std::ofstream(dir_ / relative, std::ios::binary | std::ios::trunc) << text;
        };
        put(files[0], before[0]);
        put(files[0] + ".1.1.tmp", after[0]);
        nlohmann::json writes = nlohmann::json::array({{{"staged", files[0] + ".1.1.tmp"}, {"target", files[0]}}});
        std::string appended;
        for (std::size_t i = 1; i < files.size(); ++i) {
            const std::size_t at = before[i].size() - 2;  // where "\n]" stood
            ASSERT_EQ(after[i].compare(0, at, before[i], 0, at), 0) << files[i] << " was not appended to";
            put(files[i], form == Form::appends_made ? after[i] : before[i]);
            if (form == Form::appends_staged) {
                put(files[i] + ".1.1.tmp", after[i].substr(at));
                writes.push_back({{"staged", files[i] + ".1.1.tmp"}, {"target", files[i]}, {"append_at", at}});
            } else {
                writes.push_back({{"target", files[i]}, {"append_at", at}, {"inline", after[i].size() - at}});
                appended += after[i].substr(at);
            }
        }
        if (form == Form::bytes_short) appended.pop_back();
        std::string commit = nlohmann::json{{"writes", writes}}.dump();
        if (form != Form::appends_staged) commit += "\n" + appended;
        put(id + ".json.commit", commit);

        auto fresh = *FileSessionStore::open(dir_);
        auto [messages, prompts] = stored_prompts(*fresh, id);
        EXPECT_EQ(prompts, messages);
        EXPECT_FALSE(fs::exists(dir_ / (id + ".json.commit")));
        const std::vector<std::string>& expected = form == Form::bytes_short ? before : after;
        for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(file_text(dir_ / files[i]), expected[i]) << files[i];
        EXPECT_EQ(messages.size(), form == Form::bytes_short ? 1u : 2u);
        if (form != Form::bytes_short) {
            for (const std::string& f : files) EXPECT_FALSE(fs::exists(dir_ / (f + ".1.1.tmp"))) << f;
        }
    }
}

// A child saves a growing session in a loop and is killed at random: the record and the runs read
// back always come from one save.
TEST_F(FileStoreTest, KillDuringSavesLeavesOneSave) {
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 10; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SaveParts parts;
            parts.record = record("kill");
            if (auto old = store_->load_run_records("kill"); old && *old) parts.runs.replace_records(std::move(**old));
            if (auto old = store_->load("kill"); old && *old) parts.record = std::move(**old);
            for (int n = 0;; ++n) {
                parts.add_run("round " + std::to_string(round) + " run " + std::to_string(n) + std::string(2000, '.'));
                if (!store_->save_session(parts.take())) ::_exit(3);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(3000, 60000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
        auto fresh = *FileSessionStore::open(dir_);
        auto [messages, prompts] = stored_prompts(*fresh, "kill");
        EXPECT_EQ(messages, prompts) << "round " << round;
    }
}

// A store that read the run file whole (a resume in a new process) appends the runs that come after.
TEST_F(FileStoreTest, TheFirstSaveAfterAResumeAppends) {
    SaveParts parts;
    parts.record = record("r");
    for (int n = 0; n < 3; ++n) parts.add_run("run " + std::to_string(n));
    ASSERT_TRUE(store_->save_session(parts.take()));
    const fs::path path = dir_ / "runs" / "r.json";
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    const std::string saved = file_text(path);

    // Resumed with the runs read whole, or with their snapshots only and the events left in the file.
    for (bool snapshots_only : {false, true}) {
        SCOPED_TRACE(snapshots_only);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << saved;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        auto fresh = *FileSessionStore::open(dir_);
        SaveParts resumed;
        resumed.record = **fresh->load("r");
        if (snapshots_only) {
            resumed.runs.restore_on_disk(std::move(**fresh->load_run_snapshots("r")), [fresh](const std::string& run) {
                auto events = fresh->load_run_events("r", run);
                return events && *events ? std::optional(std::move(**events)) : std::nullopt;
            });
            for (const auto& run : resumed.runs.saved_runs()) EXPECT_FALSE(run->events) << "not read";
        } else {
            resumed.runs.replace_records(std::move(**fresh->load_run_records("r")));
        }
        resumed.add_run("after the resume");
        ASSERT_TRUE(fresh->save_session(resumed.take()));
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "appended in place";
        EXPECT_EQ(file_text(path).substr(0, saved.size() - 2), saved.substr(0, saved.size() - 2));
        auto loaded = fresh->load_run_records("r");
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ(json::write_pretty(**loaded), json::write_pretty(resumed.runs.records()));
        EXPECT_EQ((*loaded)->size(), 4u);
    }
}

// The trace file gains only the events recorded since the last save, and reads as the pretty array
// of every event; a replaced list writes it whole.
// A save may hold the history apart from its record (shared with the session, not copied into it): the
// stores write it as the record's messages, byte for byte as a record holding them.
TEST_F(FileStoreTest, AHistoryHeldApartIsSavedAsTheRecordsOwn) {
    // Long enough for the history to be written in parts.
    std::vector<llm::Message> history;
    for (int i = 0; i < 700; ++i) {
        history.push_back(llm::Message::user("prompt \"" + std::to_string(i) + "\"\n\u00e9"));
        history.push_back(llm::Message::tool_result("call-" + std::to_string(i), "output " + std::to_string(i), i % 2 == 0));
    }
    auto held_apart = [&](const std::string& id) {
        SaveParts parts;
        parts.record = record(id);
        parts.add_run("first");  // its own message is not what is written
        SessionSave save = parts.take();
        save.messages = std::make_shared<const std::vector<llm::Message>>(history);
        return save;
    };
    auto whole = [&](const std::string& id) {
        SaveParts parts;
        parts.record = record(id);
        parts.add_run("first");
        SessionSave save = parts.take();
        save.record.messages = history;
        return save;
    };
    auto other = *FileSessionStore::open(dir_ / "other");
    ASSERT_TRUE(store_->save_session(held_apart("s")));
    ASSERT_TRUE(other->save_session(whole("s")));
    EXPECT_EQ(file_text(dir_ / "s.json"), file_text(dir_ / "other" / "s.json"));
    EXPECT_EQ(file_text(dir_ / "s.json"), json::write_pretty(whole("s").record));
    auto loaded = *store_->load("s");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->messages, history);

    // A store without a save of its own (the default save_session) is given the whole record.
    MemorySessionStore memory;
    ASSERT_TRUE(memory.save_session(held_apart("m")));
    auto in_memory = *memory.load("m");
    ASSERT_TRUE(in_memory);
    EXPECT_EQ(in_memory->messages, history);
}

TEST_F(FileStoreTest, TraceFileGainsWhatWasRecorded) {
    SaveParts parts;
    parts.record = record("t");
    const fs::path path = dir_ / "traces" / "t.json";
    auto file_text = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(store_->save_session(parts.take()));
        EXPECT_EQ(file_text(path), json::write_pretty(parts.traces.events()));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const auto inode = st.st_ino;
        parts.add_run("run " + std::to_string(n));
        ASSERT_TRUE(store_->save_session(parts.take()));
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, inode) << "appended in place";
        EXPECT_EQ(file_text(path), json::write_pretty(parts.traces.events()));
    }
    std::vector<trace::TraceEvent> kept = parts.traces.events();
    kept.erase(kept.begin());
    parts.traces.replace_events(kept);
    ASSERT_TRUE(store_->save_session(parts.take()));
    EXPECT_EQ(file_text(path), json::write_pretty(kept));
    EXPECT_EQ(file_text(dir_ / "t.json"), json::write_pretty(parts.record));  // written out in pieces
    auto loaded = store_->load_trace_events("t");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, kept);

    // A sink filled with what a load read adopts the file, and its next save adds to it; a sink that
    // holds other events, or a file changed since the load, gets the file written whole.
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> between;  // after the load, before the adoption
        int count_off = 0;
        bool appended = true;
    };
    const std::vector<Case> cases = {
        {"adopted", [](const fs::path&) {}},
        {"other count", [](const fs::path&) {}, -1, false},
        {"file changed", [&](const fs::path& p) {
             std::string text = file_text(p);
             fs::remove(p);
             std::ofstream(p, std::ios::binary) << text;
         }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = *FileSessionStore::open(dir_);
        SaveParts resumed;
        resumed.record = **fresh->load("t");
        auto events = **fresh->load_trace_events("t");
        const std::size_t count = events.size();
        const std::uint64_t generation = resumed.traces.replace_events(std::move(events));
        c.between(path);
        fresh->adopt_trace_events("t", generation, count + c.count_off);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const auto inode = st.st_ino;
        resumed.add_run("after " + c.what);
        ASSERT_TRUE(fresh->save_session(resumed.take()));
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino == inode, c.appended);
        EXPECT_EQ(file_text(path), json::write_pretty(resumed.traces.events()));
    }
}

TEST(MemoryStore, CopiesAndDelete) {
    MemorySessionStore store;
    SessionData data = *json::read<SessionData>(kRecord);
    data.id = "a/b";
    ASSERT_TRUE(store.save(data));
    EXPECT_EQ(*store.list(), std::vector<std::string>{"a/b"});
    EXPECT_FALSE(*store.exists("a_b"));
    auto loaded = *store.load("a/b");
    loaded->tool_names.clear();
    EXPECT_EQ((*store.load("a/b"))->tool_names.size(), 2u);

    ASSERT_TRUE(store.save_trace_events("x", {}));
    ASSERT_TRUE(*store.load_trace_events("x"));
    EXPECT_TRUE((*store.load_trace_events("x"))->empty());
    ASSERT_TRUE(store.save_run_records("x", {}));
    ASSERT_TRUE(store.remove("x"));
    EXPECT_FALSE(*store.load_trace_events("x"));
    EXPECT_FALSE(*store.load_run_records("x"));
    EXPECT_EQ(store.backend_name(), "memory");
    EXPECT_TRUE(store.health_check());
}

}  // namespace
}  // namespace zelvor::core::store
