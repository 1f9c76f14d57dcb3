"""Child runs (task, parallel_task, Skill) and calls a tool makes for the model (batch, program) meet
the session's ask rules and hooks as the session's own calls do, and a child's events reach the run
that started it, labelled as the child's — whole runs against the loopback model."""
import json
import time

import pytest

import zelvor_code as z
from scripted_model import agent, provider  # noqa: F401 (fixtures)
from scripted_model import InBackground, tool_results, turn_requests

import scripted_provider  # noqa: E402 (importable once scripted_model has put examples/ on the path)

MARK = "made-by-route"
CHILD = "child: make the file"
TOUCH = ("Running it.", ("bash", {"command": f"touch {MARK}"}))
SKILL = "---\nname: shell\ndescription: Runs shell commands\nallowed-tools: Bash(*)\n---\nRun what is asked.\n"

# How the model reaches bash, one way per row; the child routes ask a child run to run it.
ROUTES = {
    "task general": ("task", {"agent": "general", "description": "d", "prompt": CHILD}),
    "task explore": ("task", {"agent": "explore", "description": "d", "prompt": CHILD}),
    "parallel_task": ("parallel_task", {"tasks": [{"agent": "general", "description": "d", "prompt": CHILD}]}),
    "Skill": ("Skill", {"skill_name": "shell", "prompt": CHILD}),
    "batch": ("batch", {"invocations": [{"tool": "bash", "args": {"command": f"touch {MARK}"}}]}),
    "program": ("program", {"type": "script",
                            "source": f"async function run(ctx) {{ return await ctx.bash('touch {MARK}'); }}"}),
}
CHILD_ROUTES = {"task general", "task explore", "parallel_task", "Skill"}


def text_of(message):
    content = message.get("content")
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content if isinstance(part, dict))
    return content or ""


def play_family(monkeypatch, provider, parent, child, child_delay=0.0, parent_delay=0.0):
    """The parent's turns for requests whose first user message is not the child's prompt; the child's
    for those whose is. Each side picks its turn by the number of tool results, like `play`."""
    def reply(request):
        if not request.get("tools"):
            return "{}", None
        messages = request.get("messages") or []
        first_user = next((text_of(m) for m in messages if m.get("role") == "user"), "")
        is_child = CHILD in first_user
        time.sleep(child_delay if is_child else parent_delay)
        turns = child if is_child else parent
        step = sum(1 for m in messages if m.get("role") == "tool")
        return turns[min(step, len(turns) - 1)]

    monkeypatch.setattr(scripted_provider, "next_reply", reply)
    provider.requests.clear()


def open_session(agent, workspace, tmp_path, permissions, confirmation):
    skills = tmp_path / "skills" / "shell"
    skills.mkdir(parents=True, exist_ok=True)
    (skills / "SKILL.md").write_text(SKILL)
    options = z.SessionOptions()
    options.permission_policy = permissions
    options.confirmation_policy = confirmation
    options.skill_dirs = [str(tmp_path / "skills")]
    return agent.session(str(workspace), options, planning_mode="disabled")


@pytest.fixture()
def workspace(tmp_path):
    path = tmp_path / "ws"
    path.mkdir()
    return path


# ---- an ask rule, whichever way the model goes ----

@pytest.mark.parametrize("route", list(ROUTES))
def test_an_ask_rule_holds_on_every_route(agent, provider, monkeypatch, tmp_path, workspace, route):
    s = open_session(agent, workspace, tmp_path, z.PermissionPolicy(ask=["bash"], default_decision="allow"),
                     z.ConfirmationPolicy(enabled=True))
    play_family(monkeypatch, provider, [("Delegating.", ROUTES[route]), ("Parent done.", None)],
                [TOUCH, ("Child done.", None)])
    run = InBackground(lambda: s.send("go"))
    asked = []
    while not run.done():
        for pending in s.pending_confirmations():
            asked.append((pending["tool_name"], pending["args"]))
            assert s.confirm_tool_use(pending["request_id"], False, "not here") is True
        time.sleep(0.02)
    assert run.result().text == "Parent done."
    assert not (workspace / MARK).exists()
    record = recorded(s)
    assert not any(e["type"].startswith("confirmation_") for e in record)  # none passes as the parent's
    if route in CHILD_ROUTES:
        # The child's call waited for the session's human, who said no; the run saw the wait as the child's.
        assert asked == [("bash", {"command": f"touch {MARK}"})]
        labelled = [e["status"] for e in record if e["type"] == "subagent_progress"]
        assert labelled.count("confirmation_required") == 1 and labelled.count("confirmation_received") == 1
    else:
        # Nobody can be asked in the middle of another tool's call: refused.
        assert asked == []
        assert "requires confirmation and cannot run as part of another tool's call" in \
            tool_results(turn_requests(provider)[-1])[0]


def test_where_nobody_can_answer_a_childs_ask_is_refused(agent, provider, monkeypatch, tmp_path, workspace):
    s = open_session(agent, workspace, tmp_path, z.PermissionPolicy(ask=["bash"], default_decision="allow"), None)
    play_family(monkeypatch, provider, [("Delegating.", ROUTES["task general"]), ("Parent done.", None)],
                [TOUCH, ("Child done.", None)])
    assert s.send("go").text == "Parent done."
    assert not (workspace / MARK).exists()
    child_requests = [r for r in turn_requests(provider) if CHILD in text_of(r["messages"][1])]
    assert "no HITL confirmation manager is configured" in tool_results(child_requests[-1])[0]


# ---- a hook that blocks, whichever way the model goes ----

@pytest.mark.parametrize("route", list(ROUTES))
def test_a_blocking_hook_holds_on_every_route(agent, provider, monkeypatch, tmp_path, workspace, route):
    s = open_session(agent, workspace, tmp_path, z.PermissionPolicy(default_decision="allow"),
                     z.ConfirmationPolicy(enabled=False))
    seen = []

    def no_bash(event):
        seen.append(event["payload"]["session_id"])
        return {"action": "block", "reason": "no shell today"}

    s.register_hook("no-bash", "pre_tool_use", {"tool": "bash"}, handler=no_bash)
    play_family(monkeypatch, provider, [("Delegating.", ROUTES[route]), ("Parent done.", None)],
                [TOUCH, ("Child done.", None)])
    assert s.send("go").text == "Parent done."
    assert not (workspace / MARK).exists()
    assert len(seen) == 1
    if route in CHILD_ROUTES:
        # The payload names the child's run, not the session.
        assert seen[0] != s.session_id
        assert seen[0].startswith("skill-run-skill-" if route == "Skill" else "task-run-task-"), seen[0]
    else:
        assert seen[0] == s.session_id


# ---- events: each once, in its own run, a child's labelled as the child's ----

def stream_all(session, prompt):
    return list(session.stream(prompt))


def recorded(session):
    """The events recorded for the session's latest run."""
    return [e["event"] for e in session.run_events(session.runs()[-1]["id"])]


def stream_kind(event):
    """A streamed event's kind as the record writes it."""
    return {"start": "agent_start", "end": "agent_end"}.get(event.event_type, event.event_type)


def test_confirmation_events_reach_the_stream_once(agent, provider, monkeypatch, tmp_path, workspace):
    s = open_session(agent, workspace, tmp_path, z.PermissionPolicy(ask=["bash"], default_decision="allow"),
                     z.ConfirmationPolicy(enabled=True))
    play_family(monkeypatch, provider, [TOUCH, ("Parent done.", None)], [])
    run = InBackground(lambda: stream_all(s, "go"))
    while not s.pending_confirmations():
        assert not run.done()
        time.sleep(0.02)
    [pending] = s.pending_confirmations()
    assert s.confirm_tool_use(pending["request_id"], True) is True
    events = run.result()
    kinds = [e.event_type for e in events]
    assert kinds.count("confirmation_required") == 1 and kinds.count("confirmation_received") == 1, kinds
    asked, answered = kinds.index("confirmation_required"), kinds.index("confirmation_received")
    ended = [i for i, e in enumerate(events) if e.event_type == "tool_end" and e.tool_name == "bash"]
    assert asked < answered < ended[0]
    assert (workspace / MARK).exists()
    # The run's record holds the same events in the same order.
    assert [e["type"] for e in recorded(s)] == [stream_kind(e) for e in events]


def test_a_task_childs_events_are_labelled_and_come_before_the_tool_ends(agent, provider, monkeypatch, tmp_path,
                                                                         workspace):
    s = open_session(agent, workspace, tmp_path, z.PermissionPolicy(default_decision="allow"),
                     z.ConfirmationPolicy(enabled=False))
    play_family(monkeypatch, provider, [("Delegating.", ROUTES["task general"]), ("Parent done.", None)],
                [TOUCH, ("Child done.", None)])
    events = stream_all(s, "go")
    record = recorded(s)
    assert [e["type"] for e in record] == [stream_kind(e) for e in events]
    kinds = [e["type"] for e in record]
    # One end, the parent's own, last; everything of the child's comes between its start and end,
    # labelled with its ids, before the task call's tool_end.
    assert kinds.count("agent_end") == 1 and kinds[-1] == "agent_end"
    assert record[-1]["text"] == "Parent done."
    start, end = kinds.index("subagent_start"), kinds.index("subagent_end")
    task_end = next(i for i, e in enumerate(record) if e["type"] == "tool_end" and e["name"] == "task")
    assert start < end < task_end
    child = record[start]
    between = record[start + 1:end]
    assert between and all(e["type"] == "subagent_progress" for e in between)
    assert all((e["task_id"], e["session_id"]) == (child["task_id"], child["session_id"]) for e in between)
    assert [e["status"] for e in between] == [e["metadata"]["type"] for e in between]
    assert between[-1]["status"] == "agent_end" and between[-1]["metadata"]["text"] == "Child done."
    assert record[end]["output"] == "Child done."
    assert "subagent_progress" not in kinds[:start] + kinds[end:]
    assert (workspace / MARK).exists()


def test_a_background_child_never_reports_into_another_run(agent, provider, monkeypatch, tmp_path, workspace):
    s = open_session(agent, workspace, tmp_path, z.PermissionPolicy(default_decision="allow"),
                     z.ConfirmationPolicy(enabled=False))
    background = dict(ROUTES["task general"][1], background=True)
    play_family(monkeypatch, provider, [("Delegating.", ("task", background)), ("Parent done.", None)],
                [TOUCH, ("Child done.", None)], child_delay=0.3)
    assert s.send("go").text == "Parent done."
    first = recorded(s)
    # The next run outlasts the child, which ends while it runs.
    play_family(monkeypatch, provider, [("Second done.", None)], [TOUCH, ("Child done.", None)], child_delay=0.3,
                parent_delay=1.5)
    assert s.send("again").text == "Second done."
    second = recorded(s)
    assert (workspace / MARK).exists()  # the child did run
    for record in (first, second):
        kinds = [e["type"] for e in record]
        assert kinds.count("agent_end") == 1 and kinds[-1] == "agent_end", kinds
        assert not any(k.startswith("subagent_") for k in kinds), kinds
    assert second[-1]["text"] == "Second done."
    assert s.runs()[-1]["status"] == "completed"
