// core/queue — SessionCommand: the core's interface of work run through the session lane queue.
// The tool-call pipeline implements it for one approved tool call (its command type is the tool
// name, its payload the call's arguments, and execute runs the tool and answers the JSON object
// {"exit_code", "metadata", "output"}).
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/rt/task.h"

namespace zelvor::core::queue {

class SessionCommand {
public:
    virtual ~SessionCommand() = default;
    // May run more than once (once per attempt); an error's outermost message is what callers see.
    virtual rt::Task<base::Result<nlohmann::json>> execute() = 0;
    virtual std::string command_type() const = 0;
    // A fresh copy each call.
    virtual nlohmann::json payload() const = 0;
};

}  // namespace zelvor::core::queue
