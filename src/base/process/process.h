// base/process — asynchronous child processes on the runtime.
// Owns: Command (program, argv, directory, environment, stdio), Child (its own process group,
// exit status, kill/terminate, time-outs, output collection), pipes and a line reader.
// Not here: shells, sandboxes and output policy (the tools that run commands).
// Uses: base/error, base/rt (Task), Asio inside the implementation only.
//
//     rt::Executor ex = co_await boost::asio::this_coro::executor;
//     auto child = ZV_CO_TRY(Command("sh").args({"-c", script}).stdout_mode(Stdio::piped).spawn(ex));
//     Result<Output> out = co_await child.output({.timeout = std::chrono::seconds(30)});
// (Take the executor in its own statement: GCC 12 miscompiles a braced list and a co_await in
// one full expression.)
#pragma once
#include "base/process/child.h"
#include "base/process/command.h"
#include "base/process/exit_status.h"
#include "base/process/line_reader.h"
#include "base/process/pipe.h"
