"""A process saves its session while a run is in progress (the model never answers) and is killed
(SIGKILL): the resumed session holds no run in progress. The run comes back failed as interrupted, is
stored so, and the history and runs of the resumed session agree.
"""
import json
import pathlib
import subprocess
import sys
import urllib.request

import zelvor_code as z

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
INTERRUPTED = "Run interrupted: the session ended before the run did"

CHILD = r"""
import sys, threading, time
import zelvor_code as z
acl, store_dir, workspace = sys.argv[1:4]
agent = z.Agent.create(acl)
opts = z.SessionOptions()
opts.session_store = z.FileSessionStore(store_dir)
opts.auto_save = True
opts.session_id = "interrupted"
session = agent.session(workspace, opts, planning_mode="disabled")
print("FIRST", session.send("first prompt").text, flush=True)
threading.Thread(target=lambda: session.send("stuck prompt"), daemon=True).start()
deadline = time.monotonic() + 20
while (session.current_run() is None or session.current_run()["prompt"] != "stuck prompt") \
        and time.monotonic() < deadline:
    time.sleep(0.01)
session.save()
print("SAVED", flush=True)
time.sleep(60)
"""


def control(port, method, name, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/__control/{name}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.load(resp)


def test_a_run_in_progress_when_saved_resumes_failed_as_interrupted(tmp_path):
    sys.path.insert(0, str(FIXTURES))
    from fake_provider import openai_sse  # noqa: E402 (the fixture is not a package)

    provider = subprocess.Popen([sys.executable, str(FIXTURES / "fake_provider.py"), "--port", "0"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    child = None
    try:
        port = int(provider.stdout.readline().split()[1])
        answer = {"status": 200, "headers": [["Content-Type", "text/event-stream"]],
                  "body": openai_sse({"role": "assistant", "content": ""}, "Done.", finish_reason="stop")}
        control(port, "POST", "enqueue", [answer, {"hang": True}])
        acl = ('default_model = "openai/fake-model"\nproviders "openai" {\n  apiKey = "k"\n'
               f'  base_url = "http://127.0.0.1:{port}/v1"\n  models "fake-model" {{ }}\n}}\n')
        store_dir = tmp_path / "sessions"
        workspace = tmp_path / "work"
        workspace.mkdir()
        child = subprocess.Popen([sys.executable, "-c", CHILD, acl, str(store_dir), str(workspace)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert child.stdout.readline().split() == ["FIRST", "Done."], child.stderr.read()
        assert child.stdout.readline().strip() == "SAVED", child.stderr.read()
        child.kill()
        child.communicate(timeout=30)
        assert child.returncode == -9

        opts = z.SessionOptions()
        opts.session_store = z.FileSessionStore(str(store_dir))
        resumed = z.Agent.create(acl).resume_session("interrupted", opts)
        runs = resumed.runs()
        assert [(r["prompt"], r["status"]) for r in runs] == [("first prompt", "completed"),
                                                             ("stuck prompt", "failed")]
        assert runs[1]["error"] == INTERRUPTED
        assert resumed.current_run() is None
        user_texts = [m for m in resumed.history() if m.get("role") == "user"]
        assert len(user_texts) == 1  # the completed run's prompt; the interrupted one never recorded

        stored = json.loads((store_dir / "runs" / "interrupted.json").read_text())
        assert [(r["snapshot"]["status"], r["snapshot"].get("error")) for r in stored] == [
            ("completed", None), ("failed", INTERRUPTED)]
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.communicate(timeout=30)
        provider.stdin.close()
        provider.wait(timeout=10)
