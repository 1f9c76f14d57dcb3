"""The conversion that session creation runs on a SessionOptions object."""
import json
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import zelvor_code as z
from zelvor_code._native import _options_testing

HARNESS = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "ahp" / "harness.py"
build = _options_testing.build_session_options


def test_empty_options_build_the_defaults():
    built = build(z.SessionOptions())
    assert built["planning_mode"] == "auto"
    assert built["skills"] is None and built["hook_executor"] is None
    assert not (built["session_store"] or built["security_provider"] or built["permission_checker"])
    with pytest.raises(TypeError, match="^argument 'options': 'dict' object cannot be converted to 'SessionOptions'$"):
        build({})


def options_with(**values):
    opts = z.SessionOptions()
    for name, value in values.items():
        setattr(opts, name, value)
    return opts


@pytest.mark.parametrize(
    "opts, message",
    [
        (options_with(worker_agents=[z.WorkerAgentSpec("   ", "d")]), "worker agent name is required"),
        (options_with(permission_policy=z.PermissionPolicy(default_decision="never")),
         "default_decision must be 'allow', 'deny', or 'ask', got \"never\""),
        (options_with(confirmation_policy=z.ConfirmationPolicy(timeout_action="approve", yolo_lanes=["Query"])),
         "timeout_action must be 'reject' or 'auto_approve', got \"approve\""),
        (options_with(confirmation_policy=z.ConfirmationPolicy(yolo_lanes=["Query"])),
         "Invalid lane 'Query'. Must be: control, query, execute, or generate"),
        (options_with(worker_agents=[z.WorkerAgentSpec("w", "d", "wizard")],
                      confirmation_policy=z.ConfirmationPolicy(timeout_action="approve")),
         "unknown worker agent kind 'wizard'"),
    ],
)
def test_refused_values_raise_value_error(opts, message):
    with pytest.raises(ValueError) as info:
        build(opts)
    assert str(info.value) == message


def test_values_reach_the_core_options():
    opts = z.SessionOptions()
    opts.model = "openai/gpt-4o"
    opts.planning = True
    opts.auto_compact_threshold = 1.5
    opts.goal_tracking = True
    opts.session_id = "named"
    opts.role = "You are terse."
    opts.add_worker_agent(z.WorkerAgentSpec.verifier("check", "runs the tests"))
    opts.confirmation_policy = z.ConfirmationPolicy(True, 10, " Auto-Approve ", ["query", "execute"])
    q = z.SessionQueueConfig()
    q.set_lane_handler("execute", "external", 5)
    opts.queue_config = q
    opts.builtin_skills = True
    opts.add_instruction("type-hints", "Use type hints.")
    opts.add_persona("python-expert", "You are an expert.")
    built = build(opts)
    assert built["model"] == "openai/gpt-4o"
    assert built["planning_mode"] == "enabled"
    assert built["auto_compact_threshold"] == 1.0 and built["auto_compact"] is False
    assert built["goal_tracking"] and built["session_id"] == "named" and built["prompt_slots"]
    assert built["worker_agents"] == ["check:verification"]
    assert built["confirmation_policy"] == {
        "enabled": True,
        "default_timeout_ms": 10,
        "timeout_action": "AutoApprove",
        "yolo_lanes": ["Query", "Execute"],
    }
    assert built["queue_config"]["laneHandlers"] == {"Execute": {"mode": "External", "timeout_ms": 5}}
    assert built["skills"] == ["python-expert", "type-hints"]


def test_inline_skill_that_does_not_parse_is_skipped_with_a_warning(capfd):
    opts = z.SessionOptions()
    opts.add_instruction("[broken", "x")
    opts.add_instruction("fine", "y")
    built = build(opts)
    assert built["skills"] == ["fine"]
    assert capfd.readouterr().err == "zelvor-code: failed to parse inline skill '[broken' \u2014 skipping\n"


def test_stores_and_security_are_recognised_by_class(tmp_path, capfd):
    class MyStore(z.FileSessionStore):
        pass

    opts = z.SessionOptions()
    store = MyStore(str(tmp_path / "first"))
    opts.session_store = store
    store.dir = str(tmp_path / "sessions" / "nested")
    opts.memory_store = z.FileMemoryStore(str(tmp_path / "memory"))
    opts.security_provider = z.DefaultSecurityProvider()
    built = build(opts)
    assert built["session_store"] and built["security_provider"]
    assert built["memory_dir"] == str(tmp_path / "memory")
    assert (tmp_path / "sessions" / "nested").is_dir() and not (tmp_path / "first").exists()

    opts = z.SessionOptions()
    opts.memory_store = z.FileSessionStore(str(tmp_path / "m"))
    opts.session_store = "not a store"
    opts.security_provider = {}
    opts.ahp_transport = z.PermissionPolicy()
    built = build(opts)
    assert (built["memory_dir"], built["session_store"], built["security_provider"], built["hook_executor"]) == (
        None, False, False, None)
    opts.session_store = z.MemorySessionStore()
    assert build(opts)["session_store"]
    assert capfd.readouterr().err == ""


def test_missing_harness_program_warns_and_builds_without_harness(capfd):
    opts = z.SessionOptions()
    opts.ahp_transport = z.StdioTransport("/nonexistent/harness", [])
    built = build(opts)
    assert built["hook_executor"] is None
    err = capfd.readouterr().err
    assert err.startswith("zelvor-code: failed to create AHP executor: ")
    assert err.endswith(" \u2014 continuing without AHP\n") and err.count("\n") == 1


def test_stdio_harness_connects_while_other_threads_run(tmp_path):
    log = tmp_path / "log.jsonl"
    opts = z.SessionOptions()
    # The harness starts late, so the handshake wait is long enough to see other threads progress.
    opts.ahp_transport = z.StdioTransport(
        "sh", ["-c", f'sleep 0.5; exec "{sys.executable}" "{HARNESS}" stdio --log "{log}"'])
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=tick)
    t.start()
    try:
        started = time.monotonic()
        built = build(opts)
        finished = time.monotonic()
    finally:
        stop.set()
        t.join()
    assert built["hook_executor"] is not None
    assert len([x for x in ticks if started < x < finished]) >= 10
    entries = [json.loads(line) for line in log.read_text().splitlines()]
    assert [e["message"].get("method") for e in entries if "message" in e][0] == "ahp/handshake"


@pytest.fixture
def http_harness(tmp_path):
    log = tmp_path / "http.jsonl"
    proc = subprocess.Popen([sys.executable, str(HARNESS), "http", "--log", str(log)],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().split()
        assert line[0] == "READY"
        yield f"http://127.0.0.1:{line[1]}/ahp", log
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("token, header", [("s3cret", "Bearer s3cret"), (None, None)])
def test_http_harness_receives_the_bearer_token(http_harness, token, header):
    url, log = http_harness
    opts = z.SessionOptions()
    opts.ahp_transport = z.HttpTransport(url, token)
    assert build(opts)["hook_executor"] is not None
    entry = json.loads(log.read_text().splitlines()[0])
    headers = {k.lower(): v for k, v in entry["headers"].items()}
    assert headers.get("authorization") == header
