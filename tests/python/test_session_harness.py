"""A session supervised by a harness that dies, falls silent or stops reading, on every AHP transport:
the runs go on (failing open) and no run waits longer than about one time-out for it."""
import pathlib
import subprocess
import sys
import time

import pytest

import zelvor_code as z

from test_session_conversation import PROMPT, agent, project, provider  # noqa: F401  (fixtures)
from test_session_conversation import project_tests_pass as fixed

HARNESS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "ahp" / "harness.py"
KINDS = ["stdio", "unix", "http", "ws"]
# The client waits 10 s for a reply; a run that waited for each event would take several times that.
ONE_TIME_OUT_AND_MORE = 30


class HarnessProcess:
    """The loopback harness as a server (unix, http, ws) or as the session's own child (stdio)."""

    def __init__(self, kind, tmp_path, *flags):
        self.server = None
        args = [str(HARNESS), kind]
        if kind == "stdio":
            self.transport = z.StdioTransport(sys.executable, args + list(flags))
            return
        if kind == "unix":
            args.append(str(tmp_path / "harness.sock"))
        self.server = subprocess.Popen([sys.executable] + args + list(flags), stdout=subprocess.PIPE, text=True)
        ready = self.server.stdout.readline().split()
        assert ready and ready[0] == "READY", ready
        if kind == "unix":
            self.transport = z.UnixSocketTransport(ready[1])
        elif kind == "http":
            self.transport = z.HttpTransport(f"http://127.0.0.1:{ready[1]}/ahp")
        else:
            self.transport = z.WebSocketTransport(f"ws://127.0.0.1:{ready[1]}/ahp")

    def close(self):
        if self.server is not None:
            self.server.kill()
            self.server.wait()


@pytest.fixture()
def harness(tmp_path):
    made = []

    def start(kind, *flags):
        made.append(HarnessProcess(kind, tmp_path, *flags))
        return made[-1]

    yield start
    for h in made:
        h.close()


def supervised(agent, project, harness):  # noqa: F811
    options = z.SessionOptions()
    options.confirmation_policy = z.ConfirmationPolicy(enabled=False)
    options.ahp_transport = harness.transport
    return agent.session(str(project), options)


def timed_send(session, prompt=PROMPT):
    start = time.monotonic()
    result = session.send(prompt)
    return result, time.monotonic() - start


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dies", ["while idle", "during a run"])
def test_a_harness_that_dies_never_holds_the_session_up(agent, project, harness, kind, dies):  # noqa: F811
    flags = ["--exit-after-handshake"] if dies == "while idle" else ["--exit-after-events", "3"]
    session = supervised(agent, project, harness(kind, *flags))
    time.sleep(0.3)
    for _ in range(2):
        result, took = timed_send(session)
        assert result.text and took < ONE_TIME_OUT_AND_MORE
    assert fixed(project)
    assert [r["status"] for r in session.runs()] == ["completed", "completed"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_silent_harness_costs_a_run_at_most_about_one_time_out(agent, project, harness, kind):  # noqa: F811
    session = supervised(agent, project, harness(kind, "--silent-all" if kind == "http" else "--silent-events"))
    result, took = timed_send(session)
    assert result.text and fixed(project)
    assert took < ONE_TIME_OUT_AND_MORE


@pytest.mark.parametrize("kind", ["stdio", "unix"])
def test_a_harness_that_stops_reading_fails_open_on_a_large_prompt(agent, project, harness, kind):  # noqa: F811
    session = supervised(agent, project, harness(kind, "--stop-reading"))
    result, took = timed_send(session, PROMPT + " " + "x" * 300_000)
    assert result.text and fixed(project)
    assert took < ONE_TIME_OUT_AND_MORE


@pytest.mark.parametrize("kind", ["stdio", "http"])
def test_a_cancel_ends_the_wait_for_a_silent_harness_decision(agent, project, harness, kind):  # noqa: F811
    session = supervised(agent, project, harness(kind, "--silent-all" if kind == "http" else "--silent-events"))
    outcome = {}

    def send():
        try:
            outcome["result"] = session.send(PROMPT)
        except RuntimeError as e:
            outcome["error"] = str(e)
        outcome["ended"] = time.monotonic()

    import threading
    running = threading.Thread(target=send)
    running.start()
    time.sleep(1.5)  # the run now waits for a decision the harness never gives (for up to 10 s)
    cancelled_at = time.monotonic()
    assert session.cancel() is True
    running.join(ONE_TIME_OUT_AND_MORE)
    assert not running.is_alive()
    assert outcome.get("error", "").endswith("Operation cancelled by user"), outcome
    # The wait ended at the cancel, not when the decision timed out (generous bound, under the 10 s).
    assert outcome["ended"] - cancelled_at < 6
    assert session.runs()[-1]["status"] == "cancelled"
