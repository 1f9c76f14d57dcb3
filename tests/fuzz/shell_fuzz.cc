// Fuzz target: reading a command line as the shell will. Every line is read and judged by the shell
// rules (a deny rule for rm under an allow-all, an allow rule for echo under default deny) without a
// crash; the judgement is the same on a second reading.
// With ZELVOR_FUZZ_BASH=1 in the environment (opt-in: one bash per input), bash itself is the
// oracle: a line the reader reads with confidence must be one bash reads without a syntax error.
// bash only parses it (-n) and never runs it, in an empty temporary folder with an empty
// environment, so no generated line can touch a path.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/permissions/policy.h"
#include "core/permissions/shell_reader.h"
#include "fuzz.h"
#include "support/bash_child.h"

namespace {

namespace permissions = zelvor::core::permissions;

// bash's verdict on the syntax of `line`: its exit status (2 for a syntax error), or -1 when it
// could not be asked.
int bash_syntax_status(const std::string& line) {
    // An empty folder of its own, removed at exit.
    struct TempDir {
        std::filesystem::path path;
        TempDir() {
            char name[] = "/tmp/zelvor-fuzz-shell-XXXXXX";
            const char* made = ::mkdtemp(name);
            path = made ? made : "/nonexistent";
        }
        ~TempDir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const TempDir temp;
    const std::filesystem::path& dir = temp.path;
    const zelvor::testing::BashChild child =
        zelvor::testing::run_bash_child({"--norc", "--noprofile", "-n", "-c", line}, dir, {}, std::chrono::seconds(5));
    return child.started ? child.status : -1;
}

const permissions::PermissionPolicy& deny_rm() {
    static const permissions::PermissionPolicy policy = [] {
        permissions::PermissionPolicy p;
        p.deny_all({"Bash(rm:*)"}).allow_all({"bash"});
        p.default_decision = permissions::PermissionDecision::allow;
        return p;
    }();
    return policy;
}

const permissions::PermissionPolicy& allow_echo() {
    static const permissions::PermissionPolicy policy = [] {
        permissions::PermissionPolicy p;
        p.allow_all({"Bash(echo:*)", "Bash(true)"});
        p.default_decision = permissions::PermissionDecision::deny;
        return p;
    }();
    return policy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(zelvor::fuzz::as_text(data, size));
    const permissions::ShellReading reading = permissions::read_shell(line);
    const nlohmann::json call = {{"command", line}};
    for (const auto* policy : {&deny_rm(), &allow_echo()}) {
        const permissions::PermissionDecision first = policy->check("bash", call);
        ZV_FUZZ_CHECK("shell", policy->check("bash", call) == first);
    }
    static const bool ask_bash = [] {
        const char* flag = std::getenv("ZELVOR_FUZZ_BASH");
        return flag && std::string(flag) == "1";
    }();
    // bash takes no NUL in a line: such a line is not one it could be given.
    if (ask_bash && reading.confident && line.find('\0') == std::string::npos) {
        const int status = bash_syntax_status(line);
        if (status == 2) zelvor::fuzz::fail("shell", "read with confidence, but bash finds a syntax error");
    }
    return 0;
}
