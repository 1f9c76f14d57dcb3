"""A Session's lane queue, external tasks and tool confirmations driven from Python threads while a
run is in progress, the queue's figures, and verification commands — against a loopback model."""
import datetime
import time

import pytest

import zelvor_code as z
from scripted_model import agent, provider  # noqa: F401 (fixtures)
from scripted_model import InBackground, play, tool_results, turn_requests, wait_for

RUN_BASH = ("Running it.", ("bash", {"command": "touch ran-inside"}))
DONE = ("Done.", None)


def open_session(agent, workspace, queue=None, confirmation=None):
    options = z.SessionOptions()
    options.confirmation_policy = confirmation or z.ConfirmationPolicy(enabled=False)
    if queue is not None:
        options.queue_config = queue
    return agent.session(str(workspace), options, planning_mode="disabled")


def queue_config(dlq=False, metrics=False):
    config = z.SessionQueueConfig()
    if dlq:
        config.enable_dlq()
    if metrics:
        config.enable_metrics()
    return config


# ---- figures ----

def test_a_session_without_a_queue_answers_neutrally(agent, tmp_path):
    s = open_session(agent, tmp_path)
    assert s.has_queue() is False
    assert s.queue_stats() == {"total_pending": 0, "total_active": 0, "external_pending": 0, "lanes": {}}
    assert s.queue_metrics() is None
    assert s.dead_letters() == []
    assert s.pending_external_tasks() == []
    assert s.complete_external_task("any") is False


@pytest.mark.parametrize("metrics", [False, True])
def test_queue_figures(agent, tmp_path, metrics):
    s = open_session(agent, tmp_path, queue_config(dlq=True, metrics=metrics))
    assert s.has_queue() is True
    stats = s.queue_stats()
    assert list(stats) == ["total_pending", "total_active", "external_pending", "lanes"]
    assert set(stats["lanes"]) == {"Control", "Query", "Execute", "Generate"}
    for name, lane in stats["lanes"].items():
        assert list(lane) == ["lane", "pending", "active", "max_concurrency", "handler_mode"]
        assert lane["lane"] == name and lane["handler_mode"] == "Internal"
    assert {n: lane["max_concurrency"] for n, lane in stats["lanes"].items()} == {
        "Control": 2, "Query": 4, "Execute": 2, "Generate": 1}
    # The lane-level metrics go to telemetry; the queue's own store holds what was recorded in it.
    got = s.queue_metrics()
    if metrics:
        assert list(got) == ["counters", "gauges", "histograms"]
        assert all(isinstance(v, dict) for v in got.values())
    else:
        assert got is None
    assert s.dead_letters() == []


def test_lane_handler_mode_shows_in_the_statistics(agent, tmp_path):
    s = open_session(agent, tmp_path, queue_config())
    s.set_lane_handler("execute", "external", 5000)
    s.set_lane_handler(lane="query", mode="hybrid")
    modes = {n: lane["handler_mode"] for n, lane in s.queue_stats()["lanes"].items()}
    assert modes == {"Control": "Internal", "Query": "Hybrid", "Execute": "External", "Generate": "Internal"}
    s.set_lane_handler("execute")  # the defaults: internal, 60000 ms
    assert s.queue_stats()["lanes"]["Execute"]["handler_mode"] == "Internal"


# ---- external tasks, answered from another thread while the run waits ----

def test_an_external_handler_answers_a_run_in_progress(agent, tmp_path, provider, monkeypatch):
    s = open_session(agent, tmp_path, queue_config())
    s.set_lane_handler("execute", "external", 30000)
    play(monkeypatch, provider, RUN_BASH, DONE)
    run = InBackground(lambda: s.send("go"))
    tasks = wait_for(s.pending_external_tasks, run)
    assert len(tasks) == 1
    task = tasks[0]
    assert list(task) == ["task_id", "session_id", "lane", "command_type", "payload", "timeout_ms"]
    assert (task["session_id"], task["lane"], task["command_type"], task["timeout_ms"]) == (
        s.session_id, "Execute", "bash", 30000)
    assert task["payload"] == {"command": "touch ran-inside"}
    stats = s.queue_stats()
    assert stats["external_pending"] == 1 and stats["lanes"]["Execute"]["active"] == 1

    assert s.complete_external_task(task["task_id"], result={"output": "handled outside", "exit_code": 0}) is True
    assert s.complete_external_task(task["task_id"]) is False  # answered already
    assert run.result().text == "Done."
    assert tool_results(turn_requests(provider)[-1]) == ["handled outside"]
    assert not (tmp_path / "ran-inside").exists()  # the handler ran it, not the session
    assert s.pending_external_tasks() == []


# Every attempt of the command becomes a task of its own (the lane retries failures three times); the
# handler answers each one the same way until the run ends.
@pytest.mark.parametrize("answer, seen_by_model, dead", [
    ({"result": {"output": "ok", "exit_code": 0}}, "ok", False),
    ({}, "Queue result missing 'output' field for tool 'bash'", False),  # result {} and success
    ({"success": False}, "External task failed", True),
    ({"success": False, "error": "handler broke", "result": None}, "handler broke", True),
], ids=["result", "task-id-only", "failure", "failure-with-error"])
def test_external_answers_reach_the_model(agent, tmp_path, provider, monkeypatch, answer, seen_by_model, dead):
    s = open_session(agent, tmp_path, queue_config(dlq=True))
    s.set_lane_handler("execute", "external", 30000)
    play(monkeypatch, provider, RUN_BASH, DONE)
    run = InBackground(lambda: s.send("go"))
    answered = 0
    while not run.done():
        for task in s.pending_external_tasks():
            assert s.complete_external_task(task["task_id"], **answer) is True
            answered += 1
        time.sleep(0.02)
    assert run.result().text == "Done."
    assert seen_by_model in tool_results(turn_requests(provider)[-1])[0]
    assert answered == (4 if dead else 1)
    letters = s.dead_letters()
    assert len(letters) == (1 if dead else 0)
    if dead:
        assert letters[0]["error"].endswith(answer.get("error") or "External task failed")


def test_an_unanswered_external_task_times_out_into_a_dead_letter(agent, tmp_path, provider, monkeypatch):
    s = open_session(agent, tmp_path, queue_config(dlq=True))
    s.set_lane_handler("execute", "external", 200)
    play(monkeypatch, provider, RUN_BASH, DONE)
    seen = []
    run = InBackground(lambda: s.send("go"))
    while not run.done():
        seen += [t["task_id"] for t in s.pending_external_tasks() if t["task_id"] not in seen]
        time.sleep(0.02)
    assert run.result().text == "Done."
    assert "Command timed out after 200ms" in tool_results(turn_requests(provider)[-1])[0]
    [letter] = s.dead_letters()
    assert list(letter) == ["command_id", "command_type", "lane_id", "error", "attempts", "failed_at"]
    assert (letter["command_type"], letter["lane_id"], letter["attempts"]) == ("bash", "skill", 4)
    assert letter["error"] == "Command timed out after 200ms"
    assert datetime.datetime.fromisoformat(letter["failed_at"][:26]).year >= 2024
    assert seen and all(s.complete_external_task(task_id) is False for task_id in seen)  # too late


# ---- confirmations, answered from another thread while the run waits ----

@pytest.mark.parametrize("answer, answered, seen_by_model, ran", [
    (lambda s, p: s.confirm_tool_use(p["tool_id"], True), True, "", True),
    (lambda s, p: s.confirm_tool_use(p["request_id"], True), True, "", True),
    (lambda s, p: s.confirm_tool_use(tool_id=p["tool_id"], approved=False, reason="not now"), True,
     "REJECTED by the user. Reason: not now.", False),
    (lambda s, p: s.cancel_confirmations(), 1, "REJECTED by the user. Reason: Confirmation cancelled.", False),
], ids=["approve", "approve-by-request-id", "deny", "cancel"])
def test_confirmation_from_another_thread(agent, tmp_path, provider, monkeypatch, answer, answered, seen_by_model,
                                          ran):
    s = open_session(agent, tmp_path, confirmation=z.ConfirmationPolicy(enabled=True))
    play(monkeypatch, provider, RUN_BASH, DONE)
    run = InBackground(lambda: s.send("go"))
    [pending] = wait_for(s.pending_confirmations, run)
    assert list(pending) == ["tool_id", "tool_name", "args", "remaining_ms", "request_id"]
    assert (pending["tool_name"], pending["args"]) == ("bash", {"command": "touch ran-inside"})
    assert 0 < pending["remaining_ms"] <= 30000
    assert pending["request_id"].startswith("confirm-") and pending["request_id"] != pending["tool_id"]
    assert answer(s, pending) == answered
    assert s.confirm_tool_use(pending["tool_id"], True) is False  # nothing pending under that id now
    assert s.confirm_tool_use(pending["request_id"], True) is False
    assert s.pending_confirmations() == []
    assert run.result().text == "Done."
    assert seen_by_model in tool_results(turn_requests(provider)[-1])[0]
    assert (tmp_path / "ran-inside").exists() is ran
    assert s.cancel_confirmations() == 0


def test_cancelling_the_run_withdraws_its_confirmation(agent, tmp_path, provider, monkeypatch):
    s = open_session(agent, tmp_path, confirmation=z.ConfirmationPolicy(enabled=True))
    play(monkeypatch, provider, RUN_BASH, DONE)
    run = InBackground(lambda: s.send("go"))
    [pending] = wait_for(s.pending_confirmations, run)
    assert s.cancel() is True
    # Gone at once: nobody is left to act on an answer.
    assert s.pending_confirmations() == []
    assert s.confirm_tool_use(pending["request_id"], True) is False
    assert s.confirm_tool_use(pending["tool_id"], True) is False
    with pytest.raises(RuntimeError, match="cancelled"):
        run.result()
    assert not (tmp_path / "ran-inside").exists()
    assert s.cancel_confirmations() == 0


# ---- verification commands ----

def test_verify_commands_records_a_report(agent, tmp_path):
    s = open_session(agent, tmp_path)
    commands = [
        {"id": "ok", "kind": "test", "description": "passes", "command": "true", "required": True},
        {"id": "bad", "kind": "lint", "description": "fails", "command": "exit 3", "timeout_ms": 10000},
    ]
    report = s.verify_commands("the change", commands)
    assert list(report)[:4] == ["schema", "subject", "status", "checks"]
    assert report["subject"] == "the change" and report["status"] == "failed"
    assert [(c["id"], c["status"], c["required"]) for c in report["checks"]] == [
        ("ok", "passed", True), ("bad", "failed", False)]
    assert s.verification_reports() == [report]
    assert s.verification_summary()["report_count"] == 1
    assert s.verify_commands("nothing", [])["subject"] == "nothing"
    assert len(s.verification_reports()) == 2


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.verify_commands("x", [{"id": "a", "kind": "test", "description": "d"}]), TypeError,
     "^Invalid verification command format: "),
    (lambda s: s.verify_commands("x", [{"id": "a", "kind": "test", "description": "d", "command": 5}]), TypeError,
     "^Invalid verification command format: "),
    (lambda s: s.verify_commands("x", ({"id": "a"},)), TypeError,
     "^argument 'commands': 'tuple' object cannot be converted to 'PyList'$"),
    (lambda s: s.verify_commands(None, []), TypeError, "^argument 'subject': "),
    (lambda s: s.verify_commands("x", [{"command": {1}}]), TypeError, "is not JSON serializable"),
    (lambda s: s.queue_stats(1), TypeError, "takes no arguments"),
    (lambda s: s.has_queue(1), TypeError, "takes no arguments"),
])
def test_argument_errors(agent, tmp_path, call, exc, message):
    s = open_session(agent, tmp_path)
    with pytest.raises(exc, match=message):
        call(s)
    assert s.verification_reports() == []  # nothing recorded


def test_signatures():
    assert z.Session.verify_commands.__text_signature__ == "($self, subject, commands)"
    assert z.Session.verify_commands.__doc__.splitlines()[0] == (
        "Run verification commands and return a structured verification report.")
    for name in ("has_queue", "queue_stats", "queue_metrics", "dead_letters", "mcp_status", "mcps"):
        assert getattr(z.Session, name).__text_signature__ == "($self)", name
