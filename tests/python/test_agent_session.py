"""Agent and Session through the public API: creating agents, opening sessions, the members that read
or change session state, direct tool calls and the argument errors of both classes."""
import gc
import json
import os
import pathlib
import threading
import time

import pytest

import zelvor_code as z


def acl(base_url="http://127.0.0.1:9", model="openai/scripted"):
    provider, _, name = model.partition("/")
    return (f'default_model = {json.dumps(model)}\n'
            f'providers {json.dumps(provider)} {{\n  apiKey = "test-key"\n  base_url = {json.dumps(base_url)}\n'
            f'  models {json.dumps(name)} {{ }}\n}}\n')


@pytest.fixture(scope="module")
def agent():
    return z.Agent.create(acl())


@pytest.fixture()
def workspace(tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "app.py").write_text("def answer():\n    return 41\n")
    (tmp_path / "README.md").write_text("sample\n")
    return tmp_path


@pytest.fixture()
def session(agent, workspace):
    return agent.session(str(workspace))


# ---- Agent ----

def test_agent_is_made_only_by_create(agent):
    with pytest.raises(TypeError, match="^No constructor defined for Agent$"):
        z.Agent()
    assert repr(agent) == "Agent(...)"
    assert z.Agent.__doc__ == "AI coding agent. Create with `Agent.create()`, then call `agent.session()`."


def test_agent_from_an_acl_file(tmp_path):
    path = tmp_path / "agent.acl"
    path.write_text(acl())
    assert repr(z.Agent.create(str(path))) == "Agent(...)"
    assert repr(z.Agent.create(path)) == "Agent(...)"


class OwnPath:
    """An os.PathLike of the caller's own, as Python's own functions accept."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


@pytest.mark.parametrize("spell", [pathlib.Path, OwnPath, lambda p: str(p).encode()])
def test_paths_may_be_path_like_wherever_the_api_takes_one(agent, workspace, tmp_path_factory, spell):
    skills = tmp_path_factory.mktemp("skills")
    agents = tmp_path_factory.mktemp("agents")
    stores = tmp_path_factory.mktemp("stores")
    options = z.SessionOptions()
    options.skill_dirs = [spell(skills)]
    options.agent_dirs = [spell(agents)]
    options.session_store = z.FileSessionStore(spell(stores / "sessions"))
    options.memory_store = z.FileMemoryStore(spell(stores / "memory"))
    assert options.skill_dirs == [str(skills)] and options.session_store.dir == str(stores / "sessions")
    assert z.UnixSocketTransport(spell(stores / "h.sock")).path == str(stores / "h.sock")

    session = agent.session(spell(workspace), options, skill_dirs=[spell(skills)], agent_dirs=[spell(agents)])
    assert session.workspace == str(workspace.resolve())
    assert "41" in session.read_file(spell(workspace / "src" / "app.py"))
    assert "41" in session.read_file(spell(pathlib.Path("src/app.py")))
    (agents / "helper.md").write_text("---\nname: helper\ndescription: helps\n---\nHelp.\n")
    assert session.register_agent_dir(spell(agents)) >= 1
    assert agent.session_for_agent(spell(workspace), "helper", [spell(agents)]).workspace == str(workspace.resolve())


@pytest.mark.parametrize("source, message", [
    ("{\"default_model\": \"openai/x\"}", "^Failed to create agent: "),
    ("/nonexistent/dir/agent.acl", "^Failed to create agent: "),
])
def test_agent_create_failures(source, message):
    with pytest.raises(RuntimeError, match=message):
        z.Agent.create(source)


def test_module_exports_agent_and_session_first():
    assert z._native.__all__[:2] == ["Agent", "Session"]


def test_session_opens_on_the_canonical_workspace(agent, workspace):
    link = workspace.parent / (workspace.name + "-link")
    link.symlink_to(workspace)
    s = agent.session(str(link))
    assert s.workspace == str(workspace.resolve())
    assert repr(s) == f"Session(id='{s.session_id}', workspace='{s.workspace}')"
    assert s.init_warning is None and s.has_memory is False
    with pytest.raises(TypeError, match="^No constructor defined for Session$"):
        z.Session()


def test_session_keywords_and_options_objects(agent, workspace):
    opts = z.SessionOptions()
    opts.session_id = "fixed-session-id"
    s = agent.session(str(workspace), opts, model="nope-without-slash", max_parse_retries=5)
    assert s.session_id == "fixed-session-id"  # the options' model wins: the keyword is not read
    assert agent.session(str(workspace), builtin_skills=False).session_id
    with pytest.raises(RuntimeError):
        agent.session(str(workspace), model="no-slash-here")


def test_session_ids_are_fresh_per_session(agent, workspace):
    assert agent.session(str(workspace)).session_id != agent.session(str(workspace)).session_id


def stored_options(workspace):
    opts = z.SessionOptions()
    opts.session_store = z.FileSessionStore(workspace + "/.sessions")
    return opts


@pytest.mark.parametrize("call, exc, message", [
    (lambda a, w: a.session(), TypeError,
     r"^Agent\.session\(\) missing 1 required positional argument: 'workspace'$"),
    (lambda a, w: a.session(42), TypeError,
     "^argument 'workspace': expected str, bytes or os.PathLike object, not int$"),
    (lambda a, w: a.session(w, skill_dirs=[pathlib.Path(w), 3]), TypeError,
     "^argument 'skill_dirs': expected str, bytes or os.PathLike object, not int$"),
    (lambda a, w: a.session(w, options={}), TypeError,
     "^argument 'options': 'dict' object cannot be converted to 'SessionOptions'$"),
    (lambda a, w: a.session(w, builtin_skills=1), TypeError, "^argument 'builtin_skills': "),
    (lambda a, w: a.session(w, max_parse_retries=-1), OverflowError, None),
    (lambda a, w: a.session(w, nonsense=1), TypeError, "unexpected keyword argument 'nonsense'"),
    (lambda a, w: a.session(w, planning_mode="maybe"), ValueError,
     r"^Invalid planning_mode 'maybe'\. Expected 'auto', 'enabled', or 'disabled'$"),
    (lambda a, w: a.resume_session("id", None), TypeError,
     "^argument 'options': 'NoneType' object cannot be converted to 'SessionOptions'$"),
    (lambda a, w: a.resume_session("id", z.SessionOptions()), RuntimeError, "^Failed to resume session: "),
    (lambda a, w: a.resume_session("no-such-id", stored_options(w)), RuntimeError, "^Failed to resume session: "),
    (lambda a, w: a.session(w, skill_dirs="dir"), TypeError, "^argument 'skill_dirs': Can't extract `str` to `Vec`$"),
    (lambda a, w: a.session(w, queue_config={}), TypeError,
     "^argument 'queue_config': 'dict' object cannot be converted to 'SessionQueueConfig'$"),
    (lambda a, w: a.session_for_agent(w, "nosuch"), RuntimeError, "^agent 'nosuch' not found$"),
    (lambda a, w: a.session_for_agent(w, "Explore"), RuntimeError, "^agent 'Explore' not found$"),
    (lambda a, w: a.session_for_worker(w, None), TypeError, "^argument 'worker': "),
    (lambda a, w: z.Agent.create(5), TypeError, "^argument 'config_source': "),
])
def test_agent_argument_errors(agent, workspace, call, exc, message):
    with pytest.raises(exc, match=message):
        call(agent, str(workspace))


def test_planning_mode_text_is_folded(agent, workspace):
    assert agent.session(str(workspace), planning_mode="  Enabled ").session_id


def test_session_for_agent_and_worker(agent, workspace):
    assert agent.session_for_agent(str(workspace), "explore").session_id
    s = agent.session_for_worker(str(workspace), z.WorkerAgentSpec("helper", "does things"))
    assert s.session_id


def test_agent_file_replaces_a_builtin_agent_for_that_call(agent, workspace, tmp_path_factory):
    agents = tmp_path_factory.mktemp("agents")
    (agents / "explore.md").write_text("---\nname: explore\ndescription: local explore\n---\nLook around.\n")
    assert agent.session_for_agent(str(workspace), "explore", [str(agents)]).session_id


def test_refresh_without_mcp_servers_changes_nothing(agent):
    assert agent.refresh_mcp_tools() is None


# ---- Session state ----

def test_fresh_session_state(session):
    assert session.history() == []
    assert session.runs() == [] and session.current_run() is None
    assert session.run_snapshot("run-unknown") is None and session.run_events("run-unknown") == []
    assert session.active_tools() == []
    assert session.cancel() is False and session.cancel_run("run-unknown") is False
    assert session.close() is None
    assert session.trace_events() == []
    names = session.tool_names()
    assert {"bash", "read", "glob", "grep", "git", "program", "web_search"} <= set(names)
    definitions = session.tool_definitions()
    assert sorted(d["name"] for d in definitions) == sorted(names)
    assert all(list(d) == ["name", "description", "parameters"] for d in definitions)
    assert session.verification_reports() == []
    assert session.verification_summary()["report_count"] == 0
    assert isinstance(session.verification_summary_text(), str)
    assert isinstance(session.verification_presets(), list)
    assert session.unregister_hook("none") is False
    assert session.hook_count() == 0



def test_list_commands_gives_the_builtin_commands(session):
    commands = session.list_commands()
    assert commands and all(list(c) == ["name", "description", "usage"] for c in commands)
    assert "help" in {c["name"] for c in commands}


def test_worker_agents_register_all_or_none(session):
    first = session.register_worker_agent(z.WorkerAgentSpec("alpha", "first worker"))
    assert first.name == "alpha"
    with pytest.raises(ValueError):
        session.register_worker_agents([z.WorkerAgentSpec("beta", "ok"), z.WorkerAgentSpec("   ", "bad")])
    defs = session.register_worker_agents((z.WorkerAgentSpec("gamma", "g"), z.WorkerAgentSpec("delta", "d")))
    assert [d.name for d in defs] == ["gamma", "delta"]
    with pytest.raises(TypeError, match="^argument 'workers': "):
        session.register_worker_agents("gamma")


def test_register_agent_dir_of_a_missing_directory_loads_nothing(session, tmp_path):
    assert session.register_agent_dir(str(tmp_path / "missing")) == 0


# ---- external tasks ----

def test_confirmations_with_nothing_pending(agent, workspace, session):
    confirming = z.SessionOptions()
    confirming.confirmation_policy = z.ConfirmationPolicy()
    for s in (session, agent.session(str(workspace), confirming)):
        assert s.confirm_tool_use("tool-1", True) is False
        assert s.pending_confirmations() == []
        assert s.cancel_confirmations() == 0
    with pytest.raises(TypeError, match="^argument 'approved': "):
        session.confirm_tool_use("tool-1", 1)


def test_external_tasks_without_a_queue_are_neutral(session):
    assert session.pending_external_tasks() == []
    assert session.complete_external_task("task-1") is False
    assert session.set_lane_handler("execute", "external", 5000) is None


def test_external_tasks_with_a_queue(agent, workspace):
    s = agent.session(str(workspace), queue_config=z.SessionQueueConfig())
    assert s.set_lane_handler("execute") is None
    assert s.pending_external_tasks() == []
    assert s.complete_external_task("nope", False, {"a": 1}, "failed") is False


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.set_lane_handler("Query"), ValueError,
     "^Invalid lane 'Query'. Must be: control, query, execute, or generate$"),
    (lambda s: s.set_lane_handler("skill", "bogus"), ValueError, "^Invalid lane 'skill'"),
    (lambda s: s.set_lane_handler("execute", "Hybrid"), ValueError,
     "^Invalid handler mode 'Hybrid'. Must be: internal, external, or hybrid$"),
    (lambda s: s.set_lane_handler("execute", None), TypeError, "^argument 'mode': "),
    (lambda s: s.set_lane_handler("execute", "internal", -1), OverflowError, None),
    (lambda s: s.complete_external_task("t", result=[1]), TypeError, "^argument 'result': "),
    (lambda s: s.complete_external_task("t", result={"x": float("nan")}), ValueError, "^Invalid JSON: "),
    (lambda s: s.complete_external_task("t", result={"x": {1, 2}}), TypeError, "not JSON serializable"),
    (lambda s: s.complete_external_task("t", success=1), TypeError, "^argument 'success': "),
])
def test_external_task_argument_errors(session, call, exc, message):
    with pytest.raises(exc, match=message):
        call(session)


# ---- memory ----

MEMORY_CALLS = [
    lambda s: s.get_working(), lambda s: s.get_short_term(), lambda s: s.clear_working(),
    lambda s: s.clear_short_term(), lambda s: s.memory_stats(), lambda s: s.memory_recent(),
    lambda s: s.recall_by_tags(["a"]), lambda s: s.recall_similar("x"),
    lambda s: s.remember_success("t", ["read"], "ok"), lambda s: s.remember_failure("t", "e", ["read"]),
]


@pytest.mark.parametrize("call", MEMORY_CALLS)
def test_memory_methods_without_memory(session, call):
    with pytest.raises(RuntimeError, match="^Memory not configured for this session$"):
        call(session)


def test_memory_argument_errors_come_first(session):
    with pytest.raises(TypeError, match="^argument 'tags': Can't extract `str` to `Vec`$"):
        session.recall_by_tags("a")
    with pytest.raises(OverflowError):
        session.memory_recent(limit=-1)


def test_memory_tiers(agent, workspace, tmp_path):
    opts = z.SessionOptions()
    opts.memory_store = z.FileMemoryStore(str(tmp_path / "memory"))
    s = agent.session(str(workspace), opts)
    assert s.has_memory
    assert s.get_working() == []
    before = s.memory_stats()
    assert list(before) == ["long_term_count", "short_term_count", "working_count"]
    s.remember_success("t", ["read"], "ok")
    item = s.get_short_term()[-1]
    assert list(item) == ["id", "content", "timestamp", "importance", "tags", "memory_type", "metadata",
                          "access_count", "last_accessed"]
    assert "success" in item["tags"]
    after = s.memory_stats()
    assert after["short_term_count"] == before["short_term_count"] + 1
    assert after["long_term_count"] == before["long_term_count"] + 1
    assert s.recall_by_tags(["success"])[0]["id"] == item["id"]
    assert s.clear_short_term() is None and s.get_short_term() == []
    assert s.memory_stats()["long_term_count"] == after["long_term_count"]


def test_sessions_on_one_memory_directory_keep_each_others_items(agent, workspace, tmp_path):
    def memory_session():
        opts = z.SessionOptions()
        opts.memory_store = z.FileMemoryStore(str(tmp_path / "memory"))
        return agent.session(str(workspace), opts)

    first, second = memory_session(), memory_session()
    for i in range(20):
        first.remember_success(f"first {i}", ["read"], "ok")
        second.remember_failure(f"second {i}", "boom", ["bash"])
    assert first.memory_stats()["long_term_count"] == 40
    assert second.memory_stats()["long_term_count"] == 40
    assert len(second.recall_by_tags(["success"], 100)) == 20
    del first, second
    gc.collect()

    index = json.loads((tmp_path / "memory" / "index.json").read_text())
    assert len(index) == 40 and not (tmp_path / "memory" / "index.journal").exists()
    third = memory_session()
    assert third.memory_stats()["long_term_count"] == 40
    assert len(third.recall_by_tags(["failure"], 100)) == 20


# ---- direct tools ----

def test_direct_tools_work_on_the_workspace(session):
    assert "41" in session.read_file("src/app.py")
    assert session.bash("echo hello").strip().endswith("hello")
    assert any(p.endswith("app.py") for p in session.glob("**/*.py"))
    assert "app.py" in session.grep("return 41")
    unknown = session.tool("no_such_tool", {})
    assert (unknown.name, unknown.exit_code) == ("no_such_tool", 1)
    assert unknown.output == "Unknown tool: no_such_tool"


def test_a_failing_read_returns_the_tool_text(session):
    assert isinstance(session.read_file("does/not/exist.txt"), str)


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.tool("bash", {"x": float("nan")}), ValueError, "^Invalid JSON args: "),
    (lambda s: s.tool("bash", []), TypeError, "^argument 'args': 'list' object cannot be converted to 'PyDict'$"),
    (lambda s: s.tool(1, {}), TypeError, "^argument 'name': "),
    (lambda s: s.read_file(1), TypeError, "^argument 'path': "),
    (lambda s: s.bash(None), TypeError, "^argument 'command': "),
    (lambda s: s.glob(b"*"), TypeError, "^argument 'pattern': "),
    (lambda s: s.git(5), TypeError, "^git command must be a command string or options dict$"),
    (lambda s: s.git({"subcommand": "list"}), ValueError, "^git options must include a command field$"),
    (lambda s: s.git("status", new_branch=None), TypeError, "^argument 'new_branch': "),
    (lambda s: s.git("status", max_count=-1), OverflowError, None),
    (lambda s: s.git_command("status"), TypeError, "^argument 'args': "),
    (lambda s: s.program("x"), TypeError, "^argument 'options': "),
    (lambda s: s.web_search("query"), TypeError, "^argument 'params': "),
    (lambda s: s.run_events(5), TypeError, "^argument 'run_id': "),
    (lambda s: s.task({"agent": "explore", "description": "d"}), ValueError,
     "^task options must include string field 'prompt'$"),
    (lambda s: s.task({"agent": 1, "description": "d"}), ValueError,
     "^task options must include string field 'agent'$"),
    (lambda s: s.task([]), TypeError, "^argument 'options': "),
    (lambda s: s.task({"agent": "a", "description": "d", "prompt": float("inf")}), ValueError,
     "^Invalid task options: "),
    (lambda s: s.delegate_task("explore", "d", "p", background=None), TypeError, "^argument 'background': "),
    (lambda s: s.delegate_task("explore", "d", "p", max_steps=2**32), OverflowError, None),
    (lambda s: s.tasks({"agent": "explore"}), ValueError, "^tasks must be a list of dictionaries$"),
    (lambda s: s.parallel_task({"agent": "explore"}), ValueError, "^tasks must be a list of dictionaries$"),
    (lambda s: s.tasks([float("nan")]), ValueError, "^Invalid task list: "),
    (lambda s: s.tasks({1, 2}), TypeError, "not JSON serializable"),
    (lambda s: s.parallel_task(), TypeError, r"^Session\.parallel_task\(\) missing 1 required positional"),
    (lambda s: s.cancel_run(5), TypeError, "^argument 'run_id': "),
    (lambda s: s.unregister_hook(), TypeError, r"^Session\.unregister_hook\(\) missing 1 required positional"),
])
def test_session_argument_errors(session, call, exc, message):
    with pytest.raises(exc, match=message):
        call(session)


@pytest.mark.parametrize("call", [
    lambda s: s.task({"agent": "no-such-agent", "description": "d", "prompt": "p", "maxSteps": 2}),
    lambda s: s.delegate_task("no-such-agent", "d", "p", max_steps=2),
])
def test_delegation_reaches_the_task_tool(session, call):
    with pytest.raises(RuntimeError, match="^Task delegation failed: .*no-such-agent"):
        call(session)


def test_task_lists_reach_the_parallel_task_tool(session):
    listed = session.tasks([])
    assert listed.name == "parallel_task"
    assert session.parallel_task(()).output == listed.output


def test_git_on_a_repository(session, workspace):
    import subprocess
    subprocess.run(["git", "init", "-q"], cwd=workspace, check=True)
    result = session.git({"command": "status"})
    assert result.name == "git"
    assert session.git_command({"command": "status"}).exit_code == result.exit_code


def test_git_missing_from_the_search_path_is_named(tmp_path, workspace):
    # A process of its own: the one running the suite has long found its git.
    import subprocess
    import sys
    import textwrap
    subprocess.run(["git", "init", "-q"], cwd=workspace, check=True)
    empty = tmp_path / "no-programs"
    empty.mkdir()
    code = textwrap.dedent(f"""
        import json, sys
        import zelvor_code as z
        agent = z.Agent.create({acl()!r})
        session = agent.session({str(workspace)!r})
        result = session.git({{"command": "status"}})
        print(json.dumps([result.exit_code, result.output]))
    """)
    env = dict(os.environ, PATH=str(empty), HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    exit_code, output = json.loads(done.stdout.splitlines()[-1])
    assert exit_code == 1
    assert output.startswith("git is not installed"), output
    assert "Not a git repository" not in output


def test_blocking_tool_call_lets_other_threads_run(session):
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        started = time.monotonic()
        session.bash("sleep 0.5")
        finished = time.monotonic()
    finally:
        done.set()
        t.join()
    assert sum(1 for tick in ticks if started < tick < finished) >= 5


def test_agents_and_sessions_open_from_a_hook(agent, workspace):
    made = []

    def handler(event):
        made.append(z.Agent.create(acl()))
        made.append(agent.session(str(workspace)))
        return {"action": "block", "reason": "made"}

    assert z._native._testing.fire_hook(handler) == ("block", "made")
    assert [type(x) for x in made] == [z.Agent, z.Session]


@pytest.mark.parametrize("call", [
    lambda a, s, w: a.refresh_mcp_tools(),
    lambda a, s, w: s.bash("true"),
    lambda a, s, w: s.tool("no_such_tool", {}),
])
def test_blocking_methods_called_from_a_hook_raise_panic(agent, session, workspace, call):
    caught = []

    def handler(event):
        try:
            call(agent, session, str(workspace))
        except BaseException as e:  # PanicException is not an Exception
            caught.append(e)
            raise
        return {"action": "block", "reason": "unreachable"}

    assert z._native._testing.fire_hook(handler) == ("continue", None)
    assert [type(e) for e in caught] == [z.PanicException]
