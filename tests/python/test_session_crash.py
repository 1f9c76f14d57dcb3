"""A process auto-saving its session is killed (SIGKILL) at random moments while it sends: every time,
the session resumes, and every run whose send had returned is there, completed.

The rounds continue one session, so later kills land in saves of a session with many runs. The count
of rounds is bounded (ZELVOR_CRASH_ROUNDS, default 12).
"""
import os
import random
import subprocess
import sys
import time

import zelvor_code as z

from scripted_model import agent, agent_acl, provider  # noqa: F401 (fixtures)

CHILD = r"""
import sys
import zelvor_code as z
acl, store_dir, workspace, session_id, resume = sys.argv[1:6]
agent = z.Agent.create(acl)
opts = z.SessionOptions()
opts.session_store = z.FileSessionStore(store_dir)
opts.auto_save = True
opts.session_id = session_id
session = agent.resume_session(session_id, opts) if resume == "1" else agent.session(workspace, opts)
print("READY", flush=True)
i = 0
while True:
    session.send(f"prompt {i}")
    run = session.runs()[-1]
    print(run["id"], run["status"], flush=True)
    i += 1
"""


def test_killed_while_auto_saving_resumes_with_every_completed_run(agent, provider, tmp_path):  # noqa: F811
    rounds = int(os.environ.get("ZELVOR_CRASH_ROUNDS", "12"))
    store_dir = tmp_path / "sessions"
    workspace = tmp_path / "work"
    workspace.mkdir()
    (workspace / "calc.py").write_text("def add(a, b):\n    return a - b\n")
    session_id = "crash-session"
    completed: dict[str, str] = {}
    rng = random.Random()
    acl = agent_acl(provider)
    for round_no in range(rounds):
        resume = "1" if (store_dir / f"{session_id}.json").exists() else "0"
        child = subprocess.Popen([sys.executable, "-c", CHILD, acl, str(store_dir), str(workspace), session_id, resume],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "READY", child.stderr.read()
        time.sleep(rng.uniform(0.01, 0.4))
        child.kill()
        out, err = child.communicate(timeout=30)
        assert child.returncode == -9, err
        for line in out.splitlines():
            run_id, status = line.split()
            assert status == "completed"
            completed[run_id] = status

        opts = z.SessionOptions()
        opts.session_store = z.FileSessionStore(str(store_dir))
        if resume == "0" and not (store_dir / f"{session_id}.json").exists():
            assert not completed  # killed before its first save
            continue
        resumed = agent.resume_session(session_id, opts)
        runs = {r["id"]: r["status"] for r in resumed.runs()}
        lost = [run_id for run_id in completed if run_id not in runs]
        assert not lost, f"round {round_no}: completed runs lost: {lost}"
        assert all(runs[run_id] == "completed" for run_id in completed)
        prompts = [m for m in resumed.history() if m.get("role") == "user"]
        assert len(prompts) >= len(completed)
    assert completed, "no send completed in any round"
    print(f"{len(completed)} completed runs kept over {rounds} kills")
