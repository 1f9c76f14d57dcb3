"""A loopback model whose turns a test writes, for tests that drive whole runs through a Session.

The examples' scripted provider serves the wire format (streamed or whole answers); `play` replaces
its conversation for one test. A turn is (text, (tool, arguments) or None) and is chosen, as there,
by the number of tool results in the request, so the model calls one tool per turn and then ends.
"""
import json
import pathlib
import sys
import threading
import time

import pytest

import zelvor_code as z

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import scripted_provider  # noqa: E402
from scripted_provider import ScriptedProvider  # noqa: E402,F401


@pytest.fixture(scope="module")
def provider():
    """The model server, one per test module; import this fixture (and `agent`) into the module."""
    with ScriptedProvider() as p:
        yield p


@pytest.fixture(scope="module")
def agent(provider):
    return z.Agent.create(agent_acl(provider))


def agent_acl(provider):
    return (f'default_model = "openai/scripted"\nproviders "openai" {{\n  apiKey = "k"\n'
            f'  base_url = {json.dumps(provider.base_url)}\n  models "scripted" {{ }}\n}}\n')


def play(monkeypatch, provider, *turns):
    """From now on the provider answers with `turns`; earlier requests are forgotten."""
    def reply(request):
        if not request.get("tools"):
            return "{}", None  # a planner call: nothing to plan
        step = sum(1 for m in request.get("messages") or [] if m.get("role") == "tool")
        return turns[min(step, len(turns) - 1)]

    monkeypatch.setattr(scripted_provider, "next_reply", reply)
    provider.requests.clear()


def turn_requests(provider):
    """The recorded requests of model turns (those that offer tools)."""
    return [r for r in provider.requests if r.get("tools")]


def offered_tools(request):
    return sorted(t["function"]["name"] for t in request["tools"])


def tool_results(request):
    """The text of every tool result the request carries, in order."""
    out = []
    for m in request.get("messages") or []:
        if m.get("role") != "tool":
            continue
        content = m.get("content")
        if isinstance(content, list):
            content = "".join(part.get("text", "") for part in content if isinstance(part, dict))
        out.append(content)
    return out


class InBackground:
    """Runs `fn` on another Python thread; `result()` joins it and returns or raises its outcome."""

    def __init__(self, fn):
        self.outcome = {}
        self.thread = threading.Thread(target=self._run, args=(fn,))
        self.thread.start()

    def _run(self, fn):
        try:
            self.outcome["value"] = fn()
        except BaseException as e:  # handed to the joining thread
            self.outcome["error"] = e

    def done(self):
        return not self.thread.is_alive()

    def result(self, timeout=60):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the run did not end"
        if "error" in self.outcome:
            raise self.outcome["error"]
        return self.outcome["value"]


def wait_for(poll, run, timeout=30):
    """Polls until `poll` gives something truthy; fails when the run ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = poll()
        if got:
            return got
        assert not run.done(), "the run ended before anything was pending"
        time.sleep(0.02)
    raise AssertionError("nothing became pending")
