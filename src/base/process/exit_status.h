// base/process — how a child process ended.
#pragma once
#include <optional>
#include <string>

namespace zelvor::base::process {

// Either an exit code (the process called exit) or the signal that ended it.
class ExitStatus {
public:
    static ExitStatus exited(int code) { return ExitStatus(false, code); }
    static ExitStatus signaled(int signal) { return ExitStatus(true, signal); }

    std::optional<int> code() const { return by_signal_ ? std::nullopt : std::optional<int>(value_); }
    std::optional<int> signal() const { return by_signal_ ? std::optional<int>(value_) : std::nullopt; }
    bool success() const { return !by_signal_ && value_ == 0; }

    // "exit code 3" or "signal 9"
    std::string to_string() const;

    bool operator==(const ExitStatus&) const = default;

private:
    ExitStatus(bool by_signal, int value) : by_signal_(by_signal), value_(value) {}
    bool by_signal_;
    int value_;
};

}  // namespace zelvor::base::process
