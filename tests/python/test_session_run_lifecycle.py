"""What a session's runs leave behind, against the loopback model: the history after a failed run,
sends that take their turn, the user's own prompt, cancellation reaching every wait of a run, and the
one final status of a run whatever races its end."""
import threading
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
    # The call in progress is closed with the cancellation, so "continue" can carry on from it.
    history = s.history()
    assert [m["role"] for m in history] == ["user", "assistant", "user"]
    [result] = history[2]["content"]
    assert result["type"] == "tool_result" and result["is_error"] is True
    assert result["content"] == "Operation cancelled by user"


# ---- the history a run leaves ----

def texts(history):
    """Each message as role and its text or tool blocks."""
    out = []
    for m in history:
        for block in m["content"]:
            kind = block["type"]
            out.append((m["role"], block.get("text") if kind == "text" else kind))
    return out


def test_a_run_that_fails_on_its_turn_limit_keeps_its_work_and_continue_carries_on(agent, tmp_path, provider,
                                                                                    monkeypatch):
    options = z.SessionOptions()
    options.confirmation_policy = z.ConfirmationPolicy(enabled=False)
    options.max_tool_rounds = 2
    s = agent.session(str(tmp_path), options, planning_mode="disabled")
    play(monkeypatch, provider, ("First.", ("bash", {"command": "echo one"})),
         ("Second.", ("bash", {"command": "echo two"})), ("All done.", None))
    with pytest.raises(RuntimeError, match=r"Max tool rounds \(2\) exceeded"):
        s.send("count to two")
    kept = s.history()
    assert texts(kept) == [("user", "count to two"), ("assistant", "First."), ("assistant", "tool_use"),
                           ("user", "tool_result"), ("assistant", "Second."), ("assistant", "tool_use"),
                           ("user", "tool_result")]
    assert [kept[2]["content"][0]["content"], kept[4]["content"][0]["content"]] == ["one\n", "two\n"]
    [run] = s.runs()
    assert (run["status"], run["error"]) == ("failed", "Max tool rounds (2) exceeded")

    result = s.send("continue")
    assert result.text == "All done."
    # The follow-up's request carried the failed run's work, then the new prompt.
    request = provider.requests[-1]["messages"]
    assert [m["content"] for m in request if m["role"] == "tool"] == ["one\n", "two\n"]
    assert request[-1] == {"role": "user", "content": "continue"}
    assert s.history()[:len(kept)] == kept
    assert texts(s.history()[len(kept):]) == [("user", "continue"), ("assistant", "All done.")]
    assert [r["status"] for r in s.runs()] == ["failed", "completed"]


def answer_each_prompt(monkeypatch, provider, hold=None):
    """The model answers every turn with "answer to <the last user text>"; `hold` (an Event) keeps
    each answer back until it is set."""
    import scripted_provider

    def reply(request):
        if not request.get("tools"):
            return "{}", None
        if hold is not None:
            hold.wait(30)
        last = [m for m in request["messages"] if m["role"] == "user"][-1]["content"]
        return f"answer to {last}", None

    monkeypatch.setattr(scripted_provider, "next_reply", reply)
    provider.requests.clear()


def test_four_sends_at_once_each_keep_their_exchange_in_order(agent, tmp_path, provider, monkeypatch):
    s = open_session(agent, tmp_path)
    answer_each_prompt(monkeypatch, provider)
    prompts = [f"question {i}" for i in range(4)]
    runs = [InBackground(lambda p=p: s.send(p)) for p in prompts]
    assert sorted(r.result().text for r in runs) == sorted(f"answer to {p}" for p in prompts)

    history = s.history()
    asked = [m["content"][0]["text"] for m in history[0::2]]
    assert sorted(asked) == prompts  # every exchange kept, each once
    assert [m["content"][0]["text"] for m in history[1::2]] == [f"answer to {p}" for p in asked]
    # Each send took its turn: it started from the exchanges of the sends before it.
    assert [r["prompt"] for r in s.runs()] == asked
    turns = [r for r in provider.requests if r.get("tools")]
    assert [len(r["messages"]) for r in turns] == [2, 4, 6, 8]  # system prompt, history, the prompt


def test_streams_asked_for_together_take_their_turn(agent, tmp_path, provider, monkeypatch):
    s = open_session(agent, tmp_path)
    answer_each_prompt(monkeypatch, provider)
    streams = [s.stream(f"question {i}") for i in range(3)]
    ends = [[e.text for e in stream if e.event_type == z.EventType.END] for stream in reversed(streams)]
    assert ends == [["answer to question 2"], ["answer to question 1"], ["answer to question 0"]]
    asked = [m["content"][0]["text"] for m in s.history()[0::2]]
    assert asked == ["question 0", "question 1", "question 2"]


@pytest.mark.parametrize("planned", [False, True], ids=["direct", "planned"])
def test_the_history_records_the_users_prompt_not_the_optimised_one(agent, tmp_path, provider, monkeypatch, planned):
    import json

    import scripted_provider

    pre_analysis = json.dumps({
        "intent": "GeneralPurpose", "requires_planning": planned,
        "goal": {"description": "list the files", "success_criteria": []},
        "execution_plan": {"complexity": "Simple", "steps": [{"id": "1", "description": "List them"}]},
        "optimized_input": "OPTIMISED: enumerate every file of the workspace"})

    def reply(request):
        if not request.get("tools"):
            return pre_analysis, None
        return "Here they are.", None

    monkeypatch.setattr(scripted_provider, "next_reply", reply)
    s = open_session(agent, tmp_path, planning_mode="auto")
    provider.requests.clear()
    s.send("files?")
    history = s.history()
    assert history[0] == {"role": "user", "content": [{"type": "text", "text": "files?"}]}
    assert "OPTIMISED" not in json.dumps(history)
    if not planned:
        # The direct route works on the optimised input: it is the prompt the model is sent.
        turns = [r for r in provider.requests if r.get("tools")]
        asked = [m["content"] for m in turns[0]["messages"] if m["role"] == "user"]
        assert asked == ["OPTIMISED: enumerate every file of the workspace"]


# ---- the execution time limit ----

def test_the_execution_time_limit_ends_a_model_call_that_never_answers(agent, tmp_path, provider, monkeypatch):
    hold = threading.Event()
    answer_each_prompt(monkeypatch, provider, hold)
    try:
        settings = z.SessionOptions()
        settings.max_execution_time_ms = 1500
        # With the planner on, the limit also bounds the pre-analysis call, which answers here.
        s = agent.session(str(tmp_path), settings, planning_mode="auto")
        begun = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            s.send("wait for me")
        # The model call would have answered after 30 s; the limit ended it (generous bound).
        assert time.monotonic() - begun < 20
        message = str(raised.value)
        assert "Execution timeout after " in message
        assert message.endswith("seconds (limit: 1 seconds). Completed 0 turns.")
        run = s.runs()[-1]
        assert run["status"] == "failed" and run["error"] in message
        assert s.current_run() is None
        assert texts(s.history()) == [("user", "wait for me")]
    finally:
        hold.set()


# ---- the one final status of a run, as the host sees it and as it is saved ----

def stored_session(agent, tmp_path):
    options = z.SessionOptions()
    options.confirmation_policy = z.ConfirmationPolicy(enabled=False)
    options.session_store = z.FileSessionStore(str(tmp_path / "sessions"))
    options.auto_save = True
    workspace = tmp_path / "ws"
    workspace.mkdir()
    return agent.session(str(workspace), options, planning_mode="disabled"), options


def saved_statuses(agent, session, options):
    return [r["status"] for r in agent.resume_session(session.session_id, options).runs()]


def until(poll, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if poll():
            return True
        time.sleep(0.01)
    return poll()


def test_a_stream_cancelled_while_its_model_call_waits_ends_cancelled(agent, tmp_path, provider, monkeypatch):
    hold = threading.Event()
    answer_each_prompt(monkeypatch, provider, hold)
    try:
        s, options = stored_session(agent, tmp_path)
        stream = s.stream("wait for me")
        assert until(lambda: [r for r in provider.requests if r.get("tools")])  # the model call is under way
        assert s.cancel() is True
        events = list(stream)
        assert events[-1].event_type == z.EventType.ERROR and events[-1].error == "Operation cancelled by user"
        assert z.EventType.END not in [e.event_type for e in events]
        assert until(lambda: s.current_run() is None)
        assert [r["status"] for r in s.runs()] == ["cancelled"]
        assert s.cancel() is False
        assert saved_statuses(agent, s, options) == ["cancelled"]
        assert texts(s.history()) == [("user", "wait for me")]
    finally:
        hold.set()


def test_after_a_run_ends_the_next_stream_is_current_when_it_is_handed_back(agent, tmp_path, provider, monkeypatch):
    hold = threading.Event()
    answer_each_prompt(monkeypatch, provider, hold)
    try:
        s, options = stored_session(agent, tmp_path)  # auto-saves after every run
        for i in range(12):
            hold.clear()  # each model call waits until the run was seen current
            stream = s.stream(f"question {i}")
            current = s.current_run()
            hold.set()
            assert current is not None and current["prompt"] == f"question {i}", i
            assert [e.text for e in stream if e.event_type == z.EventType.END] == [f"answer to question {i}"]
            assert s.current_run() is None
            if i % 3 == 2:
                assert s.send(f"and {i}").text == f"answer to and {i}"
        assert [r["status"] for r in s.runs()] == ["completed"] * 16
    finally:
        hold.set()


def test_a_cancel_after_the_end_changes_nothing(agent, tmp_path, provider, monkeypatch):
    answer_each_prompt(monkeypatch, provider)
    s, options = stored_session(agent, tmp_path)
    stream = s.stream("hello")
    for event in stream:
        if event.event_type == z.EventType.END:
            break
    assert s.cancel() is False  # the host has the run's end: nothing left to cancel
    assert list(stream) == []
    try:
        assert s.send("again").text == "answer to again"
    finally:
        assert s.cancel() is False
    assert until(lambda: s.current_run() is None)
    assert [r["status"] for r in s.runs()] == ["completed", "completed"]
    assert saved_statuses(agent, s, options) == ["completed", "completed"]


def test_a_cancel_right_after_the_run_appears_takes_effect(agent, tmp_path, provider, monkeypatch):
    hold = threading.Event()
    answer_each_prompt(monkeypatch, provider, hold)
    try:
        s = open_session(agent, tmp_path)
        for i in range(20):
            run = InBackground(lambda: s.send(f"round {i}"))
            while not ((current := s.current_run()) and current["prompt"] == f"round {i}"):
                assert not run.done()
            assert s.cancel() is True
            with pytest.raises(RuntimeError, match="Operation cancelled by user"):
                run.result()
        assert [r["status"] for r in s.runs()] == ["cancelled"] * 20
    finally:
        hold.set()


@pytest.mark.parametrize("stop", ["cancel", "close"])
def test_a_stream_nobody_reads_ends_once_cancelled(agent, tmp_path, provider, monkeypatch, stop):
    import scripted_provider

    monkeypatch.setattr(scripted_provider, "_pieces", lambda text, parts: list(text) or [""])
    play(monkeypatch, provider, ("x" * 1500, None))  # one text delta per character
    s, options = stored_session(agent, tmp_path)
    stream = s.stream("talk a lot")
    run_id = s.current_run()["id"]

    def stalled():
        before = len(s.run_events(run_id))
        time.sleep(0.05)
        return before > 0 and len(s.run_events(run_id)) == before

    assert until(stalled)
    assert len(s.run_events(run_id)) < 1500  # the reader holds the run back
    if stop == "cancel":
        assert s.cancel() is True
    else:
        s.close()
    assert until(lambda: s.current_run() is None, timeout=10)  # without anyone reading
    assert [r["status"] for r in s.runs()] == ["cancelled"]
    events = list(stream)
    assert events[-1].event_type == z.EventType.ERROR and events[-1].error == "Operation cancelled by user"
    recorded = s.run_events(run_id)
    assert len(events) == len(recorded) and recorded[-1]["event"]["type"] == "error"  # nothing lost
    assert saved_statuses(agent, s, options) == ["cancelled"]
