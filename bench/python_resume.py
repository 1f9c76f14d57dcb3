#!/usr/bin/env python3
"""Saving and resuming a long session through the Python API, each resume in a process of its own.

Usage: bench/python_resume.py [--pythonpath DIR] [--runs N] [--turns T] [--rounds R]
DIR defaults to build/dev/python (build target _native first). Against the loopback fake provider
(tests/fixtures/fake_provider.py), one session makes N runs of T model calls as a user's session makes
them (T - 1 turns that each call the real read tool, then an answer), so its history holds N * 2T
messages (10,000 by default) with their runs, events and trace events, and saves them into a
FileSessionStore. Then, R times, a fresh process imports the package, creates the agent and times
`Agent.resume_session` (the history checked whole first), makes one more run and times `Session.save`
(the first save after the resume); the processes take turns with nothing else running.

Prints min and median of both and a last line a script can read:
  python_resume messages=<n> resume_ms=<median> first_save_ms=<median>
(targets at 10,000 messages: resume within 30 ms, the first save after it within 50 ms).
"""

import argparse
import json
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
import python_autosave as pa  # noqa: E402 (the run script and the workspace)
import python_send as ps  # noqa: E402 (the provider process)

SESSION_ID = "bench-resume"

CHILD = r"""
import http.client, json, sys, time
sys.path.insert(0, sys.argv[4])
import python_autosave as pa
import python_send as ps
port, acl, scratch, turns, messages = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[5]), int(sys.argv[6])
import zelvor_code as z
provider = ps.Provider.__new__(ps.Provider)
provider.port = port
provider.control = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
agent = z.Agent.create(acl)
opts = pa.session_options(z, turns)
opts.session_store = z.FileSessionStore(scratch + "/sessions")
opts.planning_mode = "disabled"  # a resume takes the mode from its options, not from the record
start = time.perf_counter()
session = agent.resume_session(sys.argv[7], opts)
resume_ms = (time.perf_counter() - start) * 1000
history = session.history()
if len(history) != messages:
    sys.exit(f"resumed {len(history)} messages, expected {messages}")
provider.call("POST", "reset")  # let go of the requests of the rounds before
for answer in pa.run_script(turns):
    provider.call("POST", "enqueue", answer)
if session.send(pa.PROMPT).text != "".join(pa.ANSWER):
    sys.exit("wrong answer after the resume")
start = time.perf_counter()
session.save()
save_ms = (time.perf_counter() - start) * 1000
print(json.dumps({"resume_ms": resume_ms, "save_ms": save_ms, "runs": len(session.runs())}))
"""


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--runs", type=int, default=500)
    parser.add_argument("--turns", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--keep", help="leave the saved session in this directory (for a profiler)")
    args = parser.parse_args()
    sys.path.insert(0, args.pythonpath)
    import zelvor_code as z

    provider = ps.Provider()
    script = pa.run_script(args.turns)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zelvor-resume-"))
    pa.write_workspace(scratch)
    resume, save = [], []
    try:
        acl = ('default_model = "openai/fake-model"\nproviders "openai" {\n  apiKey = "k"\n'
               f'  base_url = "http://127.0.0.1:{provider.port}/v1"\n  models "fake-model" {{ }}\n}}\n')
        agent = z.Agent.create(acl)
        opts = pa.session_options(z, args.turns)
        opts.session_store = z.FileSessionStore(str(scratch / "sessions"))
        opts.session_id = SESSION_ID
        opts.planning_mode = "disabled"
        session = agent.session(str(scratch), opts)
        expected = "".join(pa.ANSWER)
        for _ in range(args.runs):
            for answer in script:
                provider.call("POST", "enqueue", answer)
            if session.send(pa.PROMPT).text != expected:
                sys.exit("wrong answer")
            provider.call("POST", "reset")  # the provider keeps every request it was sent otherwise
        session.save()
        messages = len(session.history())
        per_run = messages // args.runs
        traces = len(session.trace_events())
        if traces != args.runs * (args.turns - 1):
            sys.exit(f"trace events: {traces}, expected {args.runs * (args.turns - 1)}")
        del session

        for round_ in range(args.rounds):
            child = subprocess.run(
                [sys.executable, "-c", CHILD, str(provider.port), acl, str(scratch), str(REPO / "bench"),
                 str(args.turns), str(messages + round_ * per_run), SESSION_ID],
                capture_output=True, text=True, env={"PYTHONPATH": args.pythonpath})
            if child.returncode != 0:
                sys.exit(f"resume process failed:\n{child.stderr}")
            figures = json.loads(child.stdout.strip().splitlines()[-1])
            if figures["runs"] != args.runs + round_ + 1:
                sys.exit(f"runs after the resume: {figures['runs']}, expected {args.runs + round_ + 1}")
            resume.append(figures["resume_ms"])
            save.append(figures["save_ms"])
        session_file = scratch / "sessions" / f"{SESSION_ID}.json"
        runs_file = scratch / "sessions" / "runs" / f"{SESSION_ID}.json"
        sizes = (session_file.stat().st_size / 1e6, runs_file.stat().st_size / 1e6)
    finally:
        provider.close()
        if args.keep:
            shutil.copytree(scratch, args.keep, dirs_exist_ok=True)
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"session of {messages} messages, {args.runs} runs of {args.turns} model calls "
          f"(session file {sizes[0]:.1f} MB, run file {sizes[1]:.1f} MB)")
    print(f"resume: min {min(resume):.2f} median {statistics.median(resume):.2f} ms (target: at most 30)")
    print(f"first save after the resume: min {min(save):.2f} median {statistics.median(save):.2f} ms "
          f"(target: at most 50)")
    print(f"python_resume messages={messages} resume_ms={statistics.median(resume):.2f} "
          f"first_save_ms={statistics.median(save):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
