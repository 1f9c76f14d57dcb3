#pragma once
// One bash child for tests that hand generated lines to the real shell: run in a given folder with
// its standard streams on /dev/null, an environment of the caller's choosing and a process group of
// its own; waited for at most a time limit, and the whole group ended afterwards in any case, so
// nothing a line left in the background lives on. Header-only, so fuzz targets use it too.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zelvor::testing {

struct BashChild {
    bool started = false;
    int status = -1;  // the exit status; -1 when the limit ended it or it did not exit normally
};

// bash with `args` after its own name (for example {"-c", line}).
inline BashChild run_bash_child(const std::vector<std::string>& args, const std::filesystem::path& dir,
                                const std::vector<std::string>& env, std::chrono::milliseconds limit) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string shell = std::filesystem::exists("/usr/bin/bash") ? "/usr/bin/bash" : "/bin/bash";
    std::vector<char*> argv{shell.data()};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    BashChild child;
    if (spawned != 0) return child;
    child.started = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(-pid, SIGKILL);
    if (!ended && WIFEXITED(status)) child.status = WEXITSTATUS(status);
    return child;
}

}  // namespace zelvor::testing
