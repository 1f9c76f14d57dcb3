"""Prompts through Session: send, run, send_request and the stream methods against the scripted
loopback provider, which plays a whole fix-the-bug conversation with tool calls."""
import asyncio
import shutil
import subprocess
import threading
import time

import pytest

import zelvor_code as z

from scripted_model import EXAMPLES, agent, provider  # noqa: F401 (fixtures, also imported from this module)
from scripted_provider import TEST_COMMAND  # noqa: E402 (importable once scripted_model is)

PROMPT = "The tests fail. Fix the bug and run them again."


@pytest.fixture()
def project(tmp_path):
    target = tmp_path / "sample_project"
    shutil.copytree(EXAMPLES / "sample_project", target)
    return target


def approving_session(agent, project):
    """A session whose tools run without asking: confirmation configured but switched off."""
    options = z.SessionOptions()
    options.confirmation_policy = z.ConfirmationPolicy(enabled=False)
    return agent.session(str(project), options)


def project_tests_pass(project):
    return subprocess.run(TEST_COMMAND, shell=True, cwd=project, capture_output=True).returncode == 0


@pytest.mark.parametrize("method", ["send", "run"])
def test_send_runs_the_whole_loop_and_updates_the_history(agent, project, method):
    session = approving_session(agent, project)
    assert not project_tests_pass(project)
    result = getattr(session, method)(PROMPT)
    assert isinstance(result, z.AgentResult) and result.text
    assert result.tool_calls_count >= 3
    assert project_tests_pass(project)
    history = session.history()
    assert history[0]["role"] == "user" and len(history) > 2
    runs = session.runs()
    assert [r["status"] for r in runs] == ["completed"]
    events = session.run_events(runs[0]["id"])
    assert "agent_start" in [e["event"]["type"] for e in events]
    assert [e["sequence"] for e in events] == list(range(len(events)))
    assert session.current_run() is None


def test_a_given_history_leaves_the_session_history_alone(agent, project):
    session = agent.session(str(project))
    session.send(PROMPT, [])
    assert session.history() == []
    session.send_request({"prompt": PROMPT, "history": []})
    assert session.history() == []


def test_slash_commands_answer_without_the_model(agent, project, provider):
    session = agent.session(str(project))
    before = len(provider.requests)
    result = session.send("/help")
    assert result.text and len(provider.requests) == before


def test_stream_yields_the_events_until_the_channel_closes(agent, project):
    session = approving_session(agent, project)
    events = list(session.stream(PROMPT))
    kinds = [e.event_type for e in events]
    assert z.EventType.START in kinds and kinds[-1] == z.EventType.END
    assert z.EventType.TOOL_START in kinds and z.EventType.TOOL_END in kinds
    assert project_tests_pass(project)
    # The run's exchange became the history, its tool calls and answer included.
    history = session.history()
    assert history[0]["role"] == "user" and history[-1]["role"] == "assistant" and len(history) > 2
    assert history[0]["content"] == [{"type": "text", "text": PROMPT}]
    blocks = [block["type"] for m in history for block in m["content"]]
    assert blocks.count("tool_use") == blocks.count("tool_result") >= 3


def test_stream_with_asyncio(agent, project):
    session = approving_session(agent, project)

    async def collect():
        return [e.event_type async for e in session.stream_request({"prompt": PROMPT})]

    kinds = asyncio.run(collect())
    assert z.EventType.START in kinds and kinds[-1] == z.EventType.END
    assert project_tests_pass(project)


def test_send_releases_the_gil(agent, project):
    session = agent.session(str(project))
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        started = time.monotonic()
        session.send(PROMPT)
        finished = time.monotonic()
    finally:
        done.set()
        t.join()
    assert sum(1 for tick in ticks if started < tick < finished) >= 3


def test_save_without_a_store_is_a_no_op(agent, project):
    assert agent.session(str(project)).save() is None


def test_saved_session_resumes(agent, project, tmp_path):
    opts = z.SessionOptions()
    opts.session_store = z.FileSessionStore(str(tmp_path / "sessions"))
    session = agent.session(str(project), opts)
    session.send(PROMPT)
    session.save()
    resumed = agent.resume_session(session.session_id, opts)
    assert resumed.session_id == session.session_id
    assert resumed.history() == session.history()


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.send(5), TypeError, "^session input must be a prompt string or request dict$"),
    (lambda s: s.run(5), TypeError, "^session input must be a prompt string or request dict$"),
    (lambda s: s.send("x", "history"), TypeError, "^argument 'history': 'str' object cannot be converted to 'PyList'$"),
    (lambda s: s.send({"prompt": "x"}, 5), TypeError, "^argument 'history': "),
    (lambda s: s.send_request("x"), TypeError, "^argument 'request': 'str' object cannot be converted to 'PyDict'$"),
    (lambda s: s.stream_request({"prompt": "x", "history": None}), TypeError, "^request.history must be a list$"),
    (lambda s: s.stream_request({"history": []}), ValueError, "^request missing 'prompt' field$"),
    (lambda s: s.send({"prompt": "x", "attachments": ({"data": b"x", "media_type": "image/png"},)}), TypeError,
     "^request.attachments must be a list$"),
    (lambda s: s.send_with_attachments("x", "attachments"), TypeError, "^argument 'attachments': "),
    (lambda s: s.send_with_attachments(5, []), TypeError, "^argument 'prompt': "),
    (lambda s: s.stream_with_attachments("x", [{"media_type": "image/png"}]), ValueError,
     "^Attachment missing 'data' field$"),
    (lambda s: s.stream_with_attachments("x", [{"data": b"x", "media_type": "image/png"}, {"data": b"y"}]),
     ValueError, "^Attachment missing 'media_type' field$"),
    (lambda s: s.send("x", [{"role": "nobody"}]), TypeError, "^Invalid history format: "),
])
def test_prompt_argument_errors(agent, project, call, exc, message):
    session = agent.session(str(project))
    with pytest.raises(exc, match=message):
        call(session)
    assert session.runs() == []


def test_without_a_confirmation_policy_every_tool_is_refused(agent, project):
    session = agent.session(str(project))
    events = list(session.stream(PROMPT))
    denied = [e for e in events if e.event_type == "permission_denied"]
    assert denied and not project_tests_pass(project)
