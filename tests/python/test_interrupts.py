"""Every wait a user can start ends when asked to: an `async for` over a stream ends with its task (and
cancels the run) without holding an executor thread, and Ctrl-C ends the waits of asyncio streams,
Python slash commands and a harness handshake. A harness whose handshake failed or was interrupted is
ended with it."""

import asyncio
import signal
import textwrap
import time

import pytest

import zelvor_code as z

from interruptible import PROLOGUE, interruptible_call, process_ended, start_child
from scripted_model import EXAMPLES, agent, play, provider  # noqa: F401  (fixtures)


def session_in_a_long_tool_call(agent, provider, monkeypatch, tmp_path):  # noqa: F811
    """A session whose model first calls `sleep 30`, which runs without asking, then answers "done"."""
    play(monkeypatch, provider, ("waiting", ("bash", {"command": "sleep 30"})), ("done", None))
    options = z.SessionOptions()
    options.confirmation_policy = z.ConfirmationPolicy(enabled=False)
    return agent.session(str(tmp_path), options)


def silent_harness(pid_file):
    """A harness that starts and never answers (nor reads its input)."""
    return z.StdioTransport("sh", ["-c", f"echo $$ > '{pid_file}'; exec sleep 300"])


def test_cancelling_the_consuming_task_ends_the_wait_and_cancels_the_run(agent, provider, monkeypatch,  # noqa: F811
                                                                         tmp_path):
    session = session_in_a_long_tool_call(agent, provider, monkeypatch, tmp_path)

    async def main():
        started = asyncio.Event()

        async def consume():
            async for event in session.stream("go"):
                if event.event_type == z.EventType.TOOL_START:
                    started.set()

        task = asyncio.ensure_future(consume())
        await asyncio.wait_for(started.wait(), 30)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return task.cancelled()

    begun = time.monotonic()
    assert asyncio.run(main())
    # The tool would have answered after 30 s; nothing waited for it (generous bound).
    assert time.monotonic() - begun < 20
    deadline = time.monotonic() + 10
    while session.runs()[-1]["status"] != "cancelled" and time.monotonic() < deadline:
        time.sleep(0.05)
    assert session.runs()[-1]["status"] == "cancelled"


def test_a_failed_handshake_ends_the_harness(agent, tmp_path):  # noqa: F811
    pid_file = tmp_path / "harness.pid"
    options = z.SessionOptions()
    options.ahp_transport = silent_harness(pid_file)
    session = agent.session(str(tmp_path), options)  # the handshake times out; the session opens without it
    assert session.session_id
    assert process_ended(int(pid_file.read_text()), timeout=10)


# The child waits in CALL (see interruptible.py); a harness's end is checked after the interrupt.
CHILD = """
import asyncio, json, os, tempfile
sys.path.insert(0, {examples!r})
import zelvor_code as z
import scripted_provider
from scripted_provider import ScriptedProvider

def reply(request):
    if not request.get("tools"):
        return "{{}}", None
    if any(m.get("role") == "tool" for m in request["messages"]):
        return "done", None
    return "waiting", ("bash", {{"command": "sleep 30"}})
scripted_provider.next_reply = reply

provider = ScriptedProvider().__enter__()
ACL = ('default_model = "openai/scripted"\\nproviders "openai" {{\\n  apiKey = "k"\\n'
       f'  base_url = {{json.dumps(provider.base_url)}}\\n  models "scripted" {{{{ }}}}\\n}}}}\\n')
agent = z.Agent.create(ACL)
work = tempfile.mkdtemp()
options = z.SessionOptions()
options.confirmation_policy = z.ConfirmationPolicy(enabled=False)
{setup}
"""

CASES = {
    # asyncio.run turns Ctrl-C into the main task's cancellation; the next event is 30 s away.
    "an async for over a stream": dict(
        setup=("session = agent.session(work, options)\n"
               "async def consume():\n"
               "    async for event in session.stream('go'):\n"
               "        pass"),
        call="asyncio.run(consume())",
        check="pass",
    ),
    # The run ends with the interrupt, cancelled, and lets go of the session at once.
    "a for loop over a stream": dict(
        setup=("session = agent.session(work, options)\n"
               "def run_end():\n"
               "    deadline = time.monotonic() + 10\n"
               "    while time.monotonic() < deadline and session.current_run() is not None:\n"
               "        time.sleep(0.02)\n"
               "    return f\"{session.runs()[-1]['status']} current={session.current_run()}\""),
        call="for event in session.stream('go'): pass",
        check="print(run_end(), flush=True)",
        expect="cancelled current=None",
    ),
    "a Python slash command": dict(
        setup=("session = agent.session(work, options)\n"
               "session.register_command('slow', 'sleeps', lambda args, ctx: time.sleep(30) or 'slept')"),
        call="session.send('/slow')",
        check="pass",
    ),
    "a harness handshake": dict(
        setup=("pid_file = os.path.join(work, 'harness.pid')\n"
               "options.ahp_transport = z.StdioTransport('sh', ['-c', f\"echo $$ > '{pid_file}'; exec sleep 300\"])"),
        call="agent.session(work, options)",
        check="print('harness ended' if ended(int(open(pid_file).read())) else 'harness still running', flush=True)",
    ),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_ctrl_c_ends_the_wait(case):
    code = (PROLOGUE + textwrap.dedent(CHILD).format(examples=str(EXAMPLES), setup=case["setup"])
            + interruptible_call(case["call"], case["check"]))
    proc = start_child(code)
    try:
        assert proc.stdout.readline().strip() == "waiting"
        time.sleep(1.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    lines = out.splitlines()
    assert proc.returncode == 3, (out, err[-3000:])
    assert lines[0].startswith("interrupted")
    # Ctrl-C is looked at every 100 ms; the wait itself would have lasted 10 s or more.
    assert float(lines[0].split()[1]) < 6
    if "harness" in case["check"]:
        assert lines[1] == "harness ended"
    if "expect" in case:
        assert lines[1] == case["expect"], (out, err[-3000:])


def test_a_stream_cancelled_while_it_waits_for_its_turn_never_runs(agent, provider, monkeypatch,  # noqa: F811
                                                                   tmp_path):
    session = session_in_a_long_tool_call(agent, provider, monkeypatch, tmp_path)

    async def main():
        started = asyncio.Event()
        second_events = []

        async def first():
            async for event in session.stream("first"):
                if event.event_type == z.EventType.TOOL_START:
                    started.set()

        async def second():
            async for event in session.stream("second"):
                second_events.append(event)

        running = asyncio.ensure_future(first())
        await asyncio.wait_for(started.wait(), 30)
        waiting = asyncio.ensure_future(second())
        await asyncio.sleep(0.3)  # the second stream is handed back and waits for its turn
        waiting.cancel()
        await asyncio.gather(waiting, return_exceptions=True)
        running.cancel()
        await asyncio.gather(running, return_exceptions=True)
        return waiting.cancelled(), second_events

    cancelled, second_events = asyncio.run(main())
    assert cancelled and second_events == []
    # The first run ends cancelled; the second, withdrawn before its turn, never becomes a run.
    deadline = time.monotonic() + 10
    while (not session.runs() or session.runs()[-1]["status"] != "cancelled") and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    runs = session.runs()
    assert [r["status"] for r in runs] == ["cancelled"]
    assert not any("second" in str(m.get("content")) for m in session.history())
