"""Python objects the core holds (hook handlers, slash-command handlers) are let go from whatever thread
the core drops them on, while other Python threads run: the interpreter never crashes for it, and a
dropped session's handlers go soon after the session, without another call into the module.

The crash cases run in child interpreters, several times each (a race shows in some runs only); each
run must exit normally and print "ok"."""

import gc
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from scripted_model import agent, play, provider  # noqa: F401  (fixtures)

ROOT = pathlib.Path(__file__).resolve().parents[2]
RUNS = 4

PRELUDE = """
import json, sys, tempfile, threading, time
sys.path.insert(0, {examples!r})
import zelvor_code as z
import scripted_provider
from scripted_provider import ScriptedProvider

# A model that keeps calling a slow-ish tool, so a run is still going when its consumer lets go.
def reply(request):
    if not request.get("tools"):
        return "{{}}", None
    step = sum(1 for m in request["messages"] if m.get("role") == "tool")
    return ("working", ("bash", {{"command": f"sleep 0.05; echo {{step}}"}})) if step < 6 else ("done", None)
scripted_provider.next_reply = reply

def churn_for(seconds):
    # Allocation-heavy Python on this thread, holding the GIL most of the time.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        [dict(a=[i]) for i in range(2000)]

provider = ScriptedProvider().__enter__()
ACL = ('default_model = "openai/scripted"\\nproviders "openai" {{\\n  apiKey = "k"\\n'
       f'  base_url = {{json.dumps(provider.base_url)}}\\n  models "scripted" {{{{ }}}}\\n}}}}\\n')
agent = z.Agent.create(ACL)
"""

CASES = {
    # Each registration under the same name drops the command it replaces, with the GIL released.
    "replacing a slash command while another thread runs Python": """
session = agent.session(tempfile.mkdtemp())
stop = []
workers = [threading.Thread(target=lambda: [churn_for(0.01) for _ in iter(lambda: bool(stop), True)])
           for _ in range(2)]
for worker in workers:
    worker.start()
for i in range(20000):
    session.register_command("x", "d", lambda args, ctx, i=i: str(i))
stop.append(1)
for worker in workers:
    worker.join()
""",
    # The session goes with the run, on a runtime thread, while this thread runs Python.
    "leaving a stream early with a hook registered": """
for i in range(12):
    session = agent.session(tempfile.mkdtemp())
    session.register_hook("h", "pre_tool_use", handler=lambda event: {"action": "continue"})
    for event in session.stream("go"):
        if event.event_type == "tool_start":
            break
    del session, event
    churn_for(0.4)
""",
    # The interpreter exits while a hook runs on a runtime thread, its handler waiting with the GIL let go.
    "exiting while a hook runs": """
started = threading.Event()
def slow(event):
    started.set()
    for _ in range(2000):  # takes the GIL back every millisecond, also once the interpreter finalises
        time.sleep(0.001)
    return {"action": "continue"}
session = agent.session(tempfile.mkdtemp())
session.register_hook("h", "pre_tool_use", handler=slow)
stream = session.stream("go")
next(stream)
assert started.wait(10), "the hook never ran"
""",
    # The last reference to a handler with a finaliser goes on a runtime thread.
    "a handler's finaliser when the core lets it go": """
finalised = []
class Handler:
    def __call__(self, event):
        return {"action": "continue"}
    def __del__(self):
        finalised.append([dict(a=[i]) for i in range(100)])
for i in range(12):
    session = agent.session(tempfile.mkdtemp())
    session.register_hook("h", "pre_tool_use", handler=Handler())
    stream = session.stream("go")
    next(stream)
    del session, stream
    churn_for(0.4)
churn_for(1.0)
assert finalised, "no handler was let go"
""",
}


def run_child(body):
    code = textwrap.dedent(PRELUDE.format(examples=str(ROOT / "examples"))) + textwrap.dedent(body) + '\nprint("ok")\n'
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("body", CASES.values(), ids=list(CASES))
def test_handlers_let_go_on_any_thread_never_crash_the_interpreter(body):
    children = [run_child(body) for _ in range(RUNS)]
    outcomes = [(child.wait(timeout=240), child.stdout.read(), child.stderr.read()) for child in children]
    for code, out, err in outcomes:
        assert code == 0 and out.split() == ["ok"], (code, out, err[-2000:])


def test_a_dropped_sessions_handlers_go_without_another_call(agent, provider, monkeypatch, tmp_path):  # noqa: F811
    play(monkeypatch, provider, ("working", ("bash", {"command": "sleep 0.3"})), ("done", None))

    class Handler:
        def __call__(self, *args):
            return None

    handler = Handler()
    ref = weakref.ref(handler)
    session = agent.session(str(tmp_path))
    session.register_hook("h", "pre_tool_use", handler=handler)
    session.register_command("c", "d", handler)
    # The run outlives its stream and the session object, so the core lets the session go on one of
    # its own threads when the run ends.
    stream = session.stream("go")
    next(stream)
    del handler, session, stream
    gc.collect()
    deadline = time.monotonic() + 10
    while ref() is not None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert ref() is None


SCRIPT_AT_EXIT = """
import tempfile, threading, time
import zelvor_code as z
ACL = ('default_model = "openai/m"\\nproviders "openai" {{\\n  apiKey = "k"\\n'
       '  base_url = "http://127.0.0.1:9"\\n  models "m" {{ }}\\n}}\\n')
session = z.Agent.create(ACL).session(tempfile.mkdtemp())
BUSY = "async function run(ctx, inputs) {{ let x = 0; for (;;) {{ x = (x + 1) % 7; }} }}"
def program(timeout_ms):
    return session.program({{"type": "script", "source": BUSY, "limits": {{"timeoutMs": timeout_ms}}}})
{body}
print("ok", flush=True)
"""

EXIT_CASES = {
    # The interpreter exits while the script still runs on a daemon thread.
    "a script still running": """
threading.Thread(target=program, args=(60000,), daemon=True).start()
time.sleep(1.0)
""",
    # The script has just been stopped by its own time limit.
    "a script that just timed out": """
result = program(300)
assert "timed out" in result.output, result.output
""",
}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("body", EXIT_CASES.values(), ids=list(EXIT_CASES))
def test_the_interpreter_exits_cleanly_around_a_script(body):
    code = textwrap.dedent(SCRIPT_AT_EXIT).format(body=textwrap.dedent(body))
    children = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for _ in range(RUNS)]
    outcomes = [(child.wait(timeout=120), child.stdout.read(), child.stderr.read()) for child in children]
    for code, out, err in outcomes:
        assert code == 0 and out.split() == ["ok"], (code, out, err[-2000:])
