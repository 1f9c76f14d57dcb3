#!/usr/bin/env python3
"""Hand a session's tool calls to a pool of worker processes and answer them.

    python3 examples/external_workers.py

The session's "execute" lane (shell commands and file changes) is handled by the host: while a run
waits, the host lists the pending tasks, gives each to a worker process of its own pool and answers
the task with the worker's result (a text "output" and an integer "exit_code"). A task is handed out
once: an attempt that times out is announced again under the same task id, and the worker's answer,
when it comes, completes whichever attempt is waiting then. Like the quickstart, it fixes the sample
project's bug in a temporary copy, offline against the scripted local provider unless OPENAI_API_KEY
is set.
"""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import zelvor_code  # noqa: E402
from quickstart import PROMPT, agent_config  # noqa: E402
from scripted_provider import TEST_COMMAND, ScriptedProvider  # noqa: E402

ATTEMPT_TIMEOUT_MS = 60_000  # per attempt; an unanswered attempt is tried again


def work(workspace: str, command_type: str, payload: dict[str, Any]) -> dict[str, Any]:
    """Run in a worker process: carry out one tool call, return its result."""
    if command_type == "bash":
        done = subprocess.run(payload["command"], shell=True, cwd=workspace, capture_output=True, text=True,
                              timeout=ATTEMPT_TIMEOUT_MS / 1000)
        return {"output": done.stdout + done.stderr, "exit_code": done.returncode}
    path = pathlib.Path(workspace, payload["file_path"])
    if command_type == "write":
        path.write_text(payload["content"])
        return {"output": f"Wrote {payload['file_path']}", "exit_code": 0}
    if command_type == "edit":
        text = path.read_text()
        if payload["old_string"] not in text:
            return {"output": "old_string not found", "exit_code": 1}
        path.write_text(text.replace(payload["old_string"], payload["new_string"], 1))
        return {"output": f"Edited {payload['file_path']}", "exit_code": 0}
    return {"output": f"this host does not run {command_type}", "exit_code": 1}


def serve(session: zelvor_code.Session, workspace: str, pool: concurrent.futures.Executor,
          run_done: threading.Event) -> int:
    """Hands every pending task to the pool once and answers it; returns how many were answered."""
    handed: dict[str, concurrent.futures.Future[dict[str, Any]]] = {}
    answered = 0
    while not (run_done.is_set() and not handed):
        for task in session.pending_external_tasks():
            if task["task_id"] not in handed:
                handed[task["task_id"]] = pool.submit(work, workspace, task["command_type"], task["payload"])
        if not handed:
            time.sleep(0.02)
            continue
        concurrent.futures.wait(handed.values(), timeout=0.05, return_when=concurrent.futures.FIRST_COMPLETED)
        for task_id, future in list(handed.items()):
            if not future.done():
                continue
            del handed[task_id]
            try:
                result = future.result()
            except Exception as e:  # a worker that died or raised: the attempt fails, the lane retries
                session.complete_external_task(task_id, success=False, error=f"worker failed: {e}")
                continue
            # False when no attempt waits any more (the run ended meanwhile): nothing to do then.
            if session.complete_external_task(task_id, result=result):
                answered += 1
    return answered


def main() -> int:
    offline = not os.environ.get("OPENAI_API_KEY")
    provider = ScriptedProvider().start() if offline else None
    try:
        config = agent_config(provider)
        with tempfile.TemporaryDirectory(prefix="zelvor-workers-") as tmp:
            workspace = pathlib.Path(tmp) / "sample_project"
            shutil.copytree(HERE / "sample_project", workspace)
            options = zelvor_code.SessionOptions()
            options.confirmation_policy = zelvor_code.ConfirmationPolicy(enabled=False)
            options.queue_config = zelvor_code.SessionQueueConfig()
            session = zelvor_code.Agent.create(config).session(workspace, options)
            session.set_lane_handler("execute", "external", ATTEMPT_TIMEOUT_MS)

            run_done = threading.Event()
            outcome: list[zelvor_code.AgentResult] = []

            def run() -> None:
                try:
                    outcome.append(session.send(PROMPT))
                finally:
                    run_done.set()

            # Fresh worker processes, not forks of this one with the session's threads in it.
            spawn = multiprocessing.get_context("spawn")
            with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=spawn) as pool:
                runner = threading.Thread(target=run)
                runner.start()
                answered = serve(session, str(workspace), pool, run_done)
                runner.join()
            print(f"{answered} tool calls answered by the workers")
            if outcome:
                print(outcome[0].text)
            check = subprocess.run(TEST_COMMAND, shell=True, cwd=workspace, capture_output=True, text=True)
            print("tests after the run:", "pass" if check.returncode == 0 else "FAIL")
            return 0 if check.returncode == 0 and outcome else 1
    finally:
        if provider is not None:
            provider.stop()


if __name__ == "__main__":
    sys.exit(main())
