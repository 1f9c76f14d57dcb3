// base/process — asynchronous child processes on the runtime.
// Owns: Command (program, argv, directory, environment, stdio), Child (its own process group,
// exit status, kill/terminate, time-outs, output collection), pipes and a line reader.
// Not here: shells, sandboxes and output policy (the tools that run commands).
// Uses: base/error, base/rt (Task), Asio inside the implementation only.
//
//     rt::Executor ex = co_await boost::asio::this_coro::executor;
//     Command command("sh");
//     command.args({"-c", script}).stdout_mode(Stdio::piped);
//     Result<Child> child = command.spawn(ex);
//     if (!child) co_return std::move(child).error();
//     OutputOptions options{.timeout = std::chrono::seconds(30)};
//     Result<Output> out = co_await child->output(options);
// (Each braced list and aggregate in a statement of its own, never inside a co_await expression:
// GCC 12 destroys those twice, see base/rt/rt.h.)
//
// Children do not outlive the program: their process groups are killed when it exits normally
// (kill_all_process_groups, child.h). After a hard kill of the program they live on.
#pragma once
#include "base/process/child.h"
#include "base/process/command.h"
#include "base/process/exit_status.h"
#include "base/process/line_reader.h"
#include "base/process/pipe.h"
