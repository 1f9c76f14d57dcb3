// base/process — describing and starting a child process.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/process/child.h"
#include "base/rt/task.h"

namespace zelvor::base::process {

enum class Stdio {
    null,     // /dev/null
    piped,    // a pipe to this process, taken from the Child
    inherit,  // this process's own stream
};

// A program with its arguments (passed as argv, never through a shell), working directory,
// environment and standard streams. Defaults: the parent's environment and working directory,
// stdin from /dev/null, stdout and stderr inherited.
class Command {
public:
    // A program without "/" is looked up in PATH: the PATH this command sets, else the parent's.
    explicit Command(std::string program);

    Command& arg(std::string value);
    Command& args(std::initializer_list<std::string> values);
    Command& args(const std::vector<std::string>& values);

    Command& current_dir(std::filesystem::path dir);

    // Environment: the parent's unless cleared, then these changes in call order.
    Command& env(std::string key, std::string value);
    Command& env_remove(std::string key);
    Command& env_clear();  // also drops changes made before

    Command& stdin_mode(Stdio mode);
    Command& stdout_mode(Stdio mode);
    Command& stderr_mode(Stdio mode);

    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }

    // Starts the child in its own process group, with default signal dispositions, an empty
    // signal mask and no descriptors but 0, 1 and 2. A program that cannot be run fails with the
    // system's text, e.g. "No such file or directory (os error 2)"; nothing is left running.
    Result<Child> spawn(const rt::Executor& executor) const;

private:
    std::string program_;
    std::vector<std::string> args_;
    std::optional<std::filesystem::path> dir_;
    bool clear_env_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;  // nullopt: remove
    Stdio stdin_ = Stdio::null;
    Stdio stdout_ = Stdio::inherit;
    Stdio stderr_ = Stdio::inherit;
};

}  // namespace zelvor::base::process
