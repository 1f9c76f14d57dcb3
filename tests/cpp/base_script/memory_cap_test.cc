// The memory limit of a script run holds for everything the engine allocates (its collected heap,
// array elements, buffers, string characters): measured as the growth of a process that runs one
// hungry script, started afresh for each case so that nothing else it did counts.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/script/script_engine.h"

extern char** environ;

namespace zelvor::base::script {
namespace {

constexpr const char* kProbeVariable = "ZELVOR_SCRIPT_MEMORY_PROBE";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer keeps freed memory aside and adds its own around every block: the process's growth
// says nothing about the engine's then.
constexpr bool kGrowthMeasured = false;
#else
constexpr bool kGrowthMeasured = true;
#endif
constexpr std::size_t kLimit = 64u << 20;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// In the probe process: runs the script named by the variable and reports how it ended and how far
// the process grew, then leaves without running anything else.
struct Probe {
    Probe() {
        const char* code = std::getenv(kProbeVariable);
        if (code == nullptr) return;
        // The engine's own start-up is not the script's: a trivial run first.
        RunSpec warm;
        warm.code = "globalThis.r = (async () => 'warm')();";
        warm.file_name = "eval_script";
        warm.host_function = "__host";
        (void)run_promise_script(warm, [](std::string, std::string, std::function<void(HostReply)>) {});
        const long base = status_kib("VmRSS");
        RunSpec spec;
        spec.code = code;
        spec.file_name = "eval_script";
        spec.host_function = "__host";
        spec.memory_limit = kLimit;
        spec.timeout = std::chrono::milliseconds(60000);
        auto outcome = run_promise_script(spec, [](std::string, std::string, std::function<void(HostReply)>) {});
        const long peak = status_kib("VmHWM");
        std::string message = "ok";
        int stage = -1;
        if (auto* failure = std::get_if<Failure>(&outcome)) {
            stage = static_cast<int>(failure->stage);
            message = failure->message.substr(0, failure->message.find('\n'));
        }
        std::printf("%d %ld %ld %s\n", stage, base, peak, message.c_str());
        std::fflush(stdout);
        _exit(0);
    }
} probe;

struct ProbeResult {
    int stage = -2;
    long growth_kib = 0;
    std::string message;
};

ProbeResult run_probe(const std::string& code) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kProbeVariable) + "=" + code);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ProbeResult result;
    std::istringstream in(text);
    long base = 0, peak = 0;
    in >> result.stage >> base >> peak;
    std::getline(in, result.message);
    result.growth_kib = peak - base;
    return result;
}

TEST(ScriptMemoryLimit, HoldsForEverythingTheEngineAllocates) {
    enum class Ends { out_of_memory, completes, either };
    struct Case {
        std::string name;
        std::string body;  // the body of an async function whose result the run awaits
        Ends ends = Ends::out_of_memory;
    };
    const std::vector<Case> cases = {
        {"array elements", "const a = []; for (;;) a.push(1.5);"},
        {"array buffers", "const k = []; for (;;) k.push(new Uint8Array(1 << 20).fill(1));"},
        {"one huge typed array", "return String(new Uint8Array(1 << 30).fill(1).length);"},
        {"string characters", "const k = []; for (let i = 0;; ++i) k.push('x'.repeat(4000) + i);"},
        {"a filled array", "return String(new Array(2e8).fill(0).length);"},
        {"objects", "const k = []; for (let i = 0;; ++i) k.push({i, j: [i]});"},
        {"caught and retried",
         "const k = []; for (let i = 0; i < 100000; ++i) { try { k.push(new ArrayBuffer(1 << 24)); } catch (e) {} }"
         " return String(k.length);",
         Ends::either},
        // Memory given back is room again: 400 MiB allocated over time, never more than a few MiB at once.
        {"garbage is not counted",
         "let n = 0; for (let i = 0; i < 400; ++i) n += new Uint8Array(1 << 20).fill(1).length; return String(n);",
         Ends::completes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeResult r = run_probe("globalThis.r = (async () => { " + c.body + " })();");
        // The run ends with the engine's out-of-memory error (or completes, as the case says), soon,
        // and the process grew by about the limit at most.
        if (c.ends == Ends::out_of_memory) {
            EXPECT_NE(r.stage, -1) << "the script completed";
            EXPECT_NE(r.message.find("out of memory"), std::string::npos) << r.stage << ": " << r.message;
        } else if (c.ends == Ends::completes) {
            EXPECT_EQ(r.stage, -1) << r.message;
        }
        // Beside what the run counts, the process keeps a little of its own (allocator bookkeeping,
        // the room to describe the failure): a sixteenth of the limit at most.
        if (kGrowthMeasured) {
            EXPECT_LE(r.growth_kib, static_cast<long>((kLimit + kLimit / 16) / 1024)) << r.message;
        }
    }
}

}  // namespace
}  // namespace zelvor::base::script
