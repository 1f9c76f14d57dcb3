import inspect

import pytest

import zelvor_code as z
from zelvor_code._native import _options_testing

FRESH = (
    "SessionOptions(model=None, builtin_skills=false, queue_config=None, auto_compact=false, "
    "memory_store=None, session_store=None, security_provider=None, inline_skills=0)"
)

# property, fresh value, a good value and what reads back, a value of the wrong type
SESSION_PROPERTIES = [
    ("model", None, "openai/gpt-4o", "openai/gpt-4o", 1),
    ("builtin_skills", False, True, True, 1),
    ("skill_dirs", [], ("a", "b"), ["a", "b"], "skills"),
    ("agent_dirs", [], ["x"], ["x"], None),
    ("auto_compact", False, True, True, None),
    ("auto_compact_threshold", None, 0.7, 0.699999988079071, "high"),
    ("role", None, "r", "r", b"r"),
    ("guidelines", None, "g", "g", 2),
    ("response_style", None, "s", "s", 2),
    ("extra", None, "e", "e", 2),
    ("max_tool_rounds", None, 2**64 - 1, 2**64 - 1, "1"),
    ("planning", None, False, False, 0),
    ("goal_tracking", False, True, True, 1),
    ("max_parse_retries", None, 2**32 - 1, 2**32 - 1, 1.5),
    ("tool_timeout_ms", None, 5, 5, "5"),
    ("circuit_breaker_threshold", None, 0, 0, "0"),
    ("temperature", None, 5, 5.0, "hot"),
    ("thinking_budget", None, 1024, 1024, [1]),
    ("continuation_enabled", None, True, True, 1),
    ("max_continuation_turns", None, 3, 3, "3"),
    ("max_execution_time_ms", None, 10, 10, "10"),
    ("session_id", None, "s-1", "s-1", 1),
    ("auto_save", False, True, True, None),
]


def test_fresh_options_repr_and_signature():
    opts = z.SessionOptions()
    assert repr(opts) == FRESH
    assert str(inspect.signature(z.SessionOptions)) == "()"
    assert z.SessionOptions.__doc__.startswith("Per-session configuration options.")
    with pytest.raises(TypeError):
        z.SessionOptions(1)


@pytest.mark.parametrize("name, fresh, good, back, bad", SESSION_PROPERTIES)
def test_session_option_properties(name, fresh, good, back, bad):
    opts = z.SessionOptions()
    assert getattr(opts, name) == fresh
    setattr(opts, name, good)
    assert getattr(opts, name) == back
    with pytest.raises(TypeError) as info:
        setattr(opts, name, bad)
    assert str(info.value).startswith("argument 'value': ")
    assert getattr(opts, name) == back
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(opts, name)


@pytest.mark.parametrize(
    "name, value",
    [("max_tool_rounds", -1), ("max_parse_retries", 2**32), ("thinking_budget", 2**64), ("max_continuation_turns", -1)],
)
def test_session_option_integers_out_of_range(name, value):
    opts = z.SessionOptions()
    opts.__setattr__(name, 7)
    with pytest.raises(OverflowError):
        setattr(opts, name, value)
    assert getattr(opts, name) == 7
    setattr(opts, name, None)
    assert getattr(opts, name) is None


def test_planning_mode_is_checked_but_kept_as_written():
    opts = z.SessionOptions()
    opts.planning_mode = " Enabled "
    assert opts.planning_mode == " Enabled "
    with pytest.raises(ValueError) as info:
        opts.planning_mode = "sometimes"
    assert str(info.value) == "Invalid planning_mode 'sometimes'. Expected 'auto', 'enabled', or 'disabled'"
    assert opts.planning_mode == " Enabled "
    opts.planning_mode = None
    assert opts.planning_mode is None


def test_repr_follows_model_stores_and_inline_skills():
    opts = z.SessionOptions()
    opts.model = 'a"b'
    opts.add_instruction("type-hints", "Use type hints.")
    opts.add_instruction(name="b", content="c")
    opts.add_persona("python-expert", "You are an expert.")
    opts.queue_config = z.SessionQueueConfig()
    opts.memory_store = "not a store"
    assert repr(opts) == (
        'SessionOptions(model=Some("a\\"b"), builtin_skills=false, queue_config=Some(...), auto_compact=false, '
        "memory_store=Some(...), session_store=None, security_provider=None, inline_skills=3)"
    )
    with pytest.raises(TypeError, match="^argument 'content': "):
        opts.add_persona("p", 3)
    with pytest.raises(TypeError, match="^argument 'worker': "):
        opts.add_worker_agent("w")


def test_held_objects_keep_identity_and_value_objects_are_copied():
    opts = z.SessionOptions()
    store = z.FileSessionStore("/tmp/a")
    opts.session_store = store
    transport = object()
    opts.ahp_transport = transport
    assert opts.session_store is store and opts.ahp_transport is transport
    opts.session_store = None
    assert opts.session_store is None

    queue = z.SessionQueueConfig()
    opts.queue_config = queue
    queue.enable_dlq()
    read = opts.queue_config
    read.enable_metrics()
    assert repr(opts.queue_config) == "SessionQueueConfig(query=4, execute=2, generate=1, dlq=false, metrics=false)"
    assert opts.queue_config is not opts.queue_config

    policy = z.PermissionPolicy(allow=["read"])
    opts.permission_policy = policy
    policy.allow = []
    assert opts.permission_policy.allow == ["read"]
    with pytest.raises(TypeError, match="^argument 'value': 'ConfirmationPolicy' object cannot be converted to"):
        opts.permission_policy = z.ConfirmationPolicy()


def test_worker_agents_list_is_copied_both_ways():
    opts = z.SessionOptions()
    spec = z.WorkerAgentSpec("w", "d")
    opts.add_worker_agent(spec)
    spec.name = "changed"
    workers = opts.worker_agents
    workers.append(z.WorkerAgentSpec("x", "y"))
    assert [w.name for w in opts.worker_agents] == ["w"]
    opts.worker_agents = (z.WorkerAgentSpec.planner("p", "d"),)
    assert [w.kind for w in opts.worker_agents] == ["planner"]
    with pytest.raises(TypeError):
        opts.worker_agents = None
    with pytest.raises(TypeError):
        opts.worker_agents = [spec, "not a spec"]


def test_options_holding_themselves_are_collected():
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    opts = z.SessionOptions()
    opts.memory_store = holder
    holder.opts = opts
    ref = weakref.ref(holder)
    del holder, opts
    gc.collect()
    assert ref() is None


# --- policies ---


def test_permission_policy_defaults_repr_and_copies():
    policy = z.PermissionPolicy()
    assert repr(policy) == 'PermissionPolicy(allow=0, deny=0, ask=0, default_decision="ask", enabled=true)'
    assert str(inspect.signature(z.PermissionPolicy)) == (
        "(allow=None, deny=None, ask=None, default_decision=None, enabled=True)"
    )
    policy = z.PermissionPolicy(["read", "bash(git status:*)"], ["bash"], default_decision=" Deny ")
    assert repr(policy) == 'PermissionPolicy(allow=2, deny=1, ask=0, default_decision=" Deny ", enabled=true)'
    policy.allow.append("x")
    assert policy.allow == ["read", "bash(git status:*)"]


@pytest.mark.parametrize("field", ["allow", "deny", "ask"])
@pytest.mark.parametrize("rule, reason", [
    ("Bash(rm *", 'the "(" is never closed'),
    ("Bash(rm *))", 'text after the ")" that closes the argument'),
    ("Bash (rm:*)", "the tool name starts or ends with white space"),
    ("", "the tool name is empty"),
])
def test_permission_policy_refuses_a_rule_that_does_not_read(field, rule, reason):
    message = f'invalid permission rule "{rule}": {reason}'
    with pytest.raises(ValueError) as info:
        z.PermissionPolicy(**{field: ["read", rule]})
    assert str(info.value) == message
    # A rule set later is refused where the session is built on the policy.
    policy = z.PermissionPolicy()
    setattr(policy, field, [rule])
    opts = z.SessionOptions()
    opts.permission_policy = policy
    with pytest.raises(ValueError) as info:
        _options_testing.build_session_options(opts)
    assert str(info.value) == message
    spec = z.WorkerAgentSpec("w", "d")
    spec.permissions = policy
    opts = z.SessionOptions()
    opts.add_worker_agent(spec)
    with pytest.raises(ValueError) as info:
        _options_testing.build_session_options(opts)
    assert str(info.value) == message


def test_confirmation_policy_defaults_and_repr():
    policy = z.ConfirmationPolicy()
    assert repr(policy) == (
        'ConfirmationPolicy(enabled=false, default_timeout_ms=30000, timeout_action="reject", yolo_lanes=0)'
    )
    policy = z.ConfirmationPolicy(True, 5, "Auto-Approve", ["Query"])
    assert (policy.enabled, policy.default_timeout_ms, policy.timeout_action, policy.yolo_lanes) == (
        True,
        5,
        "Auto-Approve",
        ["Query"],
    )


# class, constructor call, property, wrong value, expected exception
POLICY_TYPE_ERRORS = [
    (z.PermissionPolicy, {"allow": "read"}, "allow", "read", TypeError),
    (z.PermissionPolicy, {"enabled": None}, "enabled", None, TypeError),
    (z.PermissionPolicy, {"default_decision": 1}, "default_decision", None, TypeError),
    (z.PermissionPolicy, {"deny": [1]}, "deny", [1], TypeError),
    (z.ConfirmationPolicy, {"enabled": 1}, "enabled", 1, TypeError),
    (z.ConfirmationPolicy, {"default_timeout_ms": None}, "default_timeout_ms", None, TypeError),
    (z.ConfirmationPolicy, {"default_timeout_ms": -1}, "default_timeout_ms", -1, OverflowError),
    (z.ConfirmationPolicy, {"timeout_action": 1}, "timeout_action", None, TypeError),
    (z.ConfirmationPolicy, {"yolo_lanes": "query"}, "yolo_lanes", None, TypeError),
]


@pytest.mark.parametrize("cls, kwargs, prop, bad, exc", POLICY_TYPE_ERRORS)
def test_policy_type_errors(cls, kwargs, prop, bad, exc):
    with pytest.raises(exc) as info:
        cls(**kwargs)
    if exc is TypeError:
        assert str(info.value).startswith(f"argument '{next(iter(kwargs))}': ")
    obj = cls()
    before = getattr(obj, prop)
    with pytest.raises(exc) as info:
        setattr(obj, prop, bad)
    if exc is TypeError:
        assert str(info.value).startswith(f"argument '{prop}': ")
    assert getattr(obj, prop) == before
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, prop)


# --- worker specs ---


@pytest.mark.parametrize(
    "preset, kind",
    [("read_only", "read_only"), ("planner", "planner"), ("implementer", "implementer"),
     ("verifier", "verifier"), ("reviewer", "reviewer"), ("custom", "custom")],
)
def test_worker_presets(preset, kind):
    make = getattr(z.WorkerAgentSpec, preset)
    spec = make(name="w", description="d")
    assert spec.kind == kind
    assert str(inspect.signature(make)) == "(name, description)"
    assert (spec.hidden, spec.permissions, spec.model, spec.prompt, spec.max_steps) == (False, None, None, None, None)


def test_worker_spec_fields_repr_and_policy_copy():
    spec = z.WorkerAgentSpec("   ", "d", None)
    assert spec.kind == "custom"
    assert repr(spec) == 'WorkerAgentSpec(name="   ", kind="custom", max_steps=None)'
    spec.max_steps = 20
    assert repr(spec) == 'WorkerAgentSpec(name="   ", kind="custom", max_steps=Some(20))'
    spec.permissions = z.PermissionPolicy()
    spec.permissions.allow = ["read"]
    assert spec.permissions.allow == []
    with pytest.raises(OverflowError):
        spec.max_steps = -1
    with pytest.raises(TypeError, match="^argument 'name': "):
        z.WorkerAgentSpec(None, "d")
    with pytest.raises(TypeError, match="^argument 'permissions': "):
        spec.permissions = {"allow": []}
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'description'"):
        z.WorkerAgentSpec("w")


# --- queue configuration ---


def test_queue_config_methods_and_repr():
    q = z.SessionQueueConfig()
    assert repr(q) == "SessionQueueConfig(query=4, execute=2, generate=1, dlq=false, metrics=false)"
    q.set_query_concurrency(8)
    q.set_execute_concurrency(n=0)
    q.set_generate_concurrency(3)
    q.enable_alerts()
    assert repr(q) == "SessionQueueConfig(query=8, execute=0, generate=3, dlq=false, metrics=false)"
    assert q.query_max_concurrency == 8
    q.query_max_concurrency = 2
    q.enable_metrics()
    q.enable_dlq(10)
    assert repr(q) == "SessionQueueConfig(query=2, execute=0, generate=3, dlq=true, metrics=true)"
    assert q.with_lane_features() is None
    for bad in ["4", -1, 2**64]:  # not a non-negative integer that fits, whatever the reason
        with pytest.raises(TypeError, match="^argument 'query_max_concurrency': "):
            q.query_max_concurrency = bad
    assert q.query_max_concurrency == 2
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del q.query_max_concurrency
    with pytest.raises(OverflowError):
        q.set_timeout(-1)


@pytest.mark.parametrize(
    "lane, mode, message",
    [
        ("Execute", "nope", "Invalid lane 'Execute'. Must be: control, query, execute, or generate"),
        ("execute", "INTERNAL", "Invalid handler mode 'INTERNAL'. Must be: internal, external, or hybrid"),
        (" query", "external", "Invalid lane ' query'. Must be: control, query, execute, or generate"),
    ],
)
def test_queue_lane_handler_refusals(lane, mode, message):
    q = z.SessionQueueConfig()
    with pytest.raises(ValueError) as info:
        q.set_lane_handler(lane, mode)
    assert str(info.value) == message
    q.set_lane_handler("query", "external", timeout_ms=5)
    q.set_lane_handler(lane="query", mode="hybrid")
    with pytest.raises(TypeError, match="^argument 'lane': "):
        q.set_lane_handler(1, "internal")


# --- stores and security provider ---


@pytest.mark.parametrize("cls", [z.FileMemoryStore, z.FileSessionStore])
def test_directory_stores(cls):
    store = cls("/does/not/exist")
    name = cls.__name__
    assert repr(store) == f'{name}(dir="/does/not/exist")'
    assert str(inspect.signature(cls)) == "(dir)"
    store.dir = 'a"b'
    assert store.dir == 'a"b' and repr(store) == f'{name}(dir="a\\"b")'
    import pathlib

    for bad in (None, 3):
        with pytest.raises(TypeError, match="^argument 'dir': expected str, bytes or os.PathLike object, not "):
            cls(bad)
        with pytest.raises(TypeError, match="^argument 'dir': expected str, bytes or os.PathLike object, not "):
            store.dir = bad
    assert cls(pathlib.Path("/tmp/s")).dir == "/tmp/s"
    store.dir = pathlib.Path("/tmp/t")
    assert store.dir == "/tmp/t"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del store.dir

    class Sub(cls):
        pass

    assert Sub("/x").dir == "/x"


@pytest.mark.parametrize("cls", [z.MemorySessionStore, z.DefaultSecurityProvider])
def test_stateless_stores(cls):
    assert repr(cls()) == f"{cls.__name__}()"
    with pytest.raises(TypeError):
        cls(1)


# --- harness transports ---


def test_transport_reprs_hide_credentials():
    assert repr(z.HttpTransport("http://127.0.0.1:1/ahp", "secret")) == 'HttpTransport(url="http://127.0.0.1:1/ahp")'
    assert repr(z.WebSocketTransport(url="ws://h", auth_token="t")) == 'WebSocketTransport(url="ws://h")'
    assert repr(z.UnixSocketTransport("/tmp/s")) == 'UnixSocketTransport(path="/tmp/s")'
    stdio = z.StdioTransport("python", ("ahp_server.py",))
    assert repr(stdio) == 'StdioTransport(program="python", args=["ahp_server.py"])'
    assert stdio.args == ["ahp_server.py"]
    stdio.args.append("x")
    assert stdio.args == ["ahp_server.py"]
    http = z.HttpTransport("u", "t")
    http.auth_token = None
    assert http.auth_token is None
    http.auth_token = ""
    assert http.auth_token == ""


@pytest.mark.parametrize(
    "make",
    [
        lambda: z.StdioTransport("python"),
        lambda: z.StdioTransport("python", "a.py"),
        lambda: z.StdioTransport(1, []),
        lambda: z.HttpTransport(None),
        lambda: z.WebSocketTransport("u", 1),
        lambda: z.UnixSocketTransport(3),
    ],
)
def test_transport_type_errors(make):
    with pytest.raises(TypeError):
        make()


def test_transport_setters():
    t = z.UnixSocketTransport("/a")
    with pytest.raises(TypeError, match="^argument 'path': "):
        t.path = None
    with pytest.raises(TypeError, match="^argument 'url': "):
        z.HttpTransport("u").url = None
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del z.StdioTransport("p", []).program
