"""What a session's runs leave behind, against the loopback model: the history after a failed run,
sends that take their turn, the user's own prompt, cancellation reaching every wait of a run, and the
one final status of a run whatever races its end."""
import time

import pytest

import zelvor_code as z
from scripted_model import agent, provider  # noqa: F401 (fixtures)
from scripted_model import InBackground, play, wait_for

DONE = ("Done.", None)


def open_session(agent, workspace, queue=None, planning_mode="disabled", **options):
    settings = z.SessionOptions()
    settings.confirmation_policy = z.ConfirmationPolicy(enabled=False)
    if queue is not None:
        settings.queue_config = queue
    return agent.session(str(workspace), settings, planning_mode=planning_mode, **options)


# ---- cancelling a tool call that waits in the lane queue ----

def _running(s):
    lane = s.queue_stats()["lanes"]["Execute"]
    return lane["active"] == 1


def _queued(s):
    return s.queue_stats()["lanes"]["Execute"]["pending"] == 1


@pytest.mark.parametrize("where", ["running", "zero-concurrency", "external"])
def test_cancel_ends_a_wait_in_the_lane_queue(agent, tmp_path, provider, monkeypatch, where):
    config = z.SessionQueueConfig()
    if where == "zero-concurrency":
        config.set_execute_concurrency(0)  # the call is queued and never started
    s = open_session(agent, tmp_path, config)
    if where == "external":
        s.set_lane_handler("execute", "external", 60000)
    play(monkeypatch, provider, ("Waiting.", ("bash", {"command": "sleep 60; touch ran"})), DONE)
    run = InBackground(lambda: s.send("go"))
    waiting = {"running": lambda: _running(s), "zero-concurrency": lambda: _queued(s),
               "external": s.pending_external_tasks}[where]
    wait_for(waiting, run)

    cancelled_at = time.monotonic()
    assert s.cancel() is True
    with pytest.raises(RuntimeError, match="Operation cancelled by user"):
        run.result(timeout=120)
    assert time.monotonic() - cancelled_at < 30  # long before the command could have ended by itself
    [record] = s.runs()
    assert record["status"] == "cancelled"
    assert s.current_run() is None
    # The command was withdrawn: nothing queued, running or waiting for the host.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (s.queue_stats()["total_pending"] or s.queue_stats()["total_active"]):
        time.sleep(0.02)
    stats = s.queue_stats()
    assert (stats["total_pending"], stats["total_active"], stats["external_pending"]) == (0, 0, 0)
    assert s.pending_external_tasks() == []
    assert not (tmp_path / "ran").exists()
