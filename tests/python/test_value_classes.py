import inspect

import pytest

import zelvor_code as z

# --- web-search settings ---


def test_search_config_defaults_engines_and_copies():
    cfg = z.SearchConfig()
    assert (cfg.timeout, cfg.health, cfg.headless, cfg.engine_names()) == (10, None, None, [])
    assert repr(cfg) == "SearchConfig(timeout=10, engines=0, health=false)"
    assert repr(z.SearchConfig(health=None, headless=None)) == repr(cfg)
    engine = z.SearchEngineConfig()
    assert repr(engine) == "SearchEngineConfig(enabled=true, weight=1, timeout=None)"
    cfg.set_engine("x", engine)
    engine.weight = 0.5
    assert cfg.get_engine("x").weight == 1.0
    cfg.get_engine("x").weight = 3
    assert cfg.get_engine("x").weight == 1.0
    cfg.set_engine(name="x", config=z.SearchEngineConfig(weight=2, timeout=30))
    assert cfg.get_engine("X") is None
    assert cfg.engine_names() == ["x"]
    assert repr(cfg.get_engine("x")) == "SearchEngineConfig(enabled=true, weight=2, timeout=Some(30))"
    cfg.health = z.SearchHealthConfig()
    assert repr(cfg) == "SearchConfig(timeout=10, engines=1, health=true)"
    health = cfg.health
    health.max_failures = 9
    assert cfg.health.max_failures == 3
    with pytest.raises(TypeError, match="^argument 'config': 'dict' object cannot be converted to 'SearchEngineConfig'$"):
        cfg.set_engine("y", {})


@pytest.mark.parametrize(
    "weight, text",
    [(1.5, "1.5"), (0.1, "0.1"), (float("nan"), "NaN"), (float("inf"), "inf"), (-float("inf"), "-inf"), (1e21, "1000000000000000000000"), (-0.0, "-0")],
)
def test_engine_weight_text(weight, text):
    assert repr(z.SearchEngineConfig(weight=weight)) == f"SearchEngineConfig(enabled=true, weight={text}, timeout=None)"


@pytest.mark.parametrize(
    "make, exc, message",
    [
        (lambda: z.SearchConfig(timeout=None), TypeError, "argument 'timeout': "),
        (lambda: z.SearchEngineConfig(enabled=1), TypeError, "argument 'enabled': "),
        (lambda: z.SearchEngineConfig(weight=None), TypeError, "argument 'weight': "),
        (lambda: z.SearchHealthConfig(max_failures=4294967296), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: z.SearchHealthConfig(suspend_seconds=-1), OverflowError, ""),
        (lambda: z.HeadlessConfig(backend=0), TypeError,
         "argument 'backend': 'int' object cannot be converted to 'BrowserBackend'"),
        (lambda: z.HeadlessConfig(None), TypeError,
         "argument 'backend': 'NoneType' object cannot be converted to 'BrowserBackend'"),
        (lambda: z.HeadlessConfig(z.BrowserBackend.Chrome, launch_args="-a"), TypeError, "argument 'launch_args': "),
        (lambda: z.HeadlessConfig(), TypeError, ""),
        (lambda: z.BrowserBackend(), TypeError, "No constructor defined for BrowserBackend"),
    ],
)
def test_search_settings_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert str(info.value).startswith(message)


def test_headless_config_and_backend():
    hc = z.HeadlessConfig(z.BrowserBackend.Lightpanda, launch_args=("-a", "-b"))
    assert hc.launch_args == ["-a", "-b"]
    assert repr(hc) == (
        'HeadlessConfig(backend=Lightpanda, browser_path=None, max_tabs=None, launch_args=Some(["-a", "-b"]), '
        "proxy_url=None)"
    )
    assert hc.backend == z.BrowserBackend.Lightpanda and hc.backend is not z.BrowserBackend.Lightpanda
    assert z.BrowserBackend.Lightpanda == 1 and z.BrowserBackend.Chrome != 1
    assert int(z.BrowserBackend.Chrome) == 0
    assert repr(z.BrowserBackend.Chrome) == "BrowserBackend.Chrome"
    assert (z.BrowserBackend.Chrome == "Chrome") is False
    with pytest.raises(TypeError):
        z.BrowserBackend.Chrome < z.BrowserBackend.Lightpanda
    with pytest.raises(TypeError):
        hash(z.BrowserBackend.Chrome)
    cfg = z.SearchConfig()
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del cfg.timeout


# --- web search parameters ---


def test_web_search_params():
    p = z.WebSearchParams("weather")
    assert repr(p) == "WebSearchParams(query='weather', engines=None, limit=None, timeout=None, format=None)"
    assert str(inspect.signature(z.WebSearchParams)) == (
        "(query, engines=None, limit=None, timeout=None, proxy=None, format=None)"
    )
    p = z.WebSearchParams("it's", engines=("ddg", "wiki"), limit=500, timeout=0, proxy="http://127.0.0.1:1", format="xml")
    assert p.engines == ["ddg", "wiki"]
    p.engines.append("x")
    assert p.engines == ["ddg", "wiki"]
    assert repr(p) == (
        "WebSearchParams(query='it's', engines=Some([\"ddg\", \"wiki\"]), limit=Some(500), timeout=Some(0), "
        'format=Some("xml"))'
    )
    p.limit = None
    assert p.limit is None


@pytest.mark.parametrize(
    "kwargs, exc",
    [({"query": None}, TypeError), ({"query": "q", "engines": "ddg"}, TypeError),
     ({"query": "q", "limit": -1}, OverflowError), ({"query": "q", "timeout": 2**32}, OverflowError),
     ({}, TypeError), ({"query": "q", "page": 1}, TypeError)],
)
def test_web_search_params_errors(kwargs, exc):
    with pytest.raises(exc):
        z.WebSearchParams(**kwargs)


# --- harness value classes ---


def test_event_type_and_idle_decision():
    et = z.AhpEventType("")
    assert str(et) == "" and repr(z.AhpEventType("x'y")) == "AhpEventType('x'y')"
    assert z.AhpEventType("a") == z.AhpEventType("a") and z.AhpEventType("a") != z.AhpEventType("b")
    d = z.IdleDecision("Allow")
    assert (d.is_allow(), d.is_defer(), d.get_reason()) == (False, False, None)
    busy = z.IdleDecision("defer", "busy")
    assert repr(busy) == "IdleDecision('defer', reason=\"busy\")" and str(busy) == "defer"
    assert busy == z.IdleDecision("defer", reason="other")
    assert (busy == z.AhpEventType("defer")) is False
    with pytest.raises(TypeError):
        busy < busy
    with pytest.raises(TypeError):
        hash(busy)


def test_intent_detection_decision_forms():
    allow = z.IntentDetectionDecision("allow", "locate", 0.9)
    assert repr(allow) == "IntentDetectionDecision('allow', intent=Some(\"locate\"), confidence=0.9)"
    assert allow.get_confidence() == 0.8999999761581421
    bare = z.IntentDetectionDecision("allow")
    assert repr(bare) == "IntentDetectionDecision('allow', intent=None, confidence=0)"
    assert bare.get_confidence() is None
    block = z.IntentDetectionDecision("block", detected_intent="x")
    assert block.is_block() and repr(block).startswith("IntentDetectionDecision('allow'")
    assert block.get_detected_intent() == "x"
    reason = z.IntentDetectionDecision("allow", block_reason="no")
    assert repr(reason) == "IntentDetectionDecision('block', reason=\"no\")"
    hints = z.TargetHints(target_type="file")
    d = z.IntentDetectionDecision("allow", target_hints=hints)
    got = d.get_target_hints()
    assert repr(got) == 'TargetHints(type=Some("file"), name=None, domain=None)'
    assert got is not d.get_target_hints()


def test_context_stats_summary_fact():
    facts = [z.Fact("a", "s", 1.0), z.Fact('q"', "s", 0.25)]
    assert repr(facts[0]) == 'Fact(content="a", confidence=1)'
    ctx = z.AhpEventContext(facts, session_stats=z.SessionStats(1, -1, 2, 3), current_task="")
    assert repr(ctx) == "AhpEventContext(facts=2, memory=false, stats=true, task=false)"
    assert repr(ctx.session_stats) == "SessionStats(actions=1, tokens=-1, duration_ms=2, errors=3)"
    summary = z.MemorySummary("episodic", 5, ("a", "b", "c"))
    assert repr(summary) == "MemorySummary(type=episodic, items=5, topics=3)"
    assert summary.recent_topics is not summary.recent_topics
    ctx = z.AhpEventContext(memory_summary=summary, capabilities={"k": "v"})
    assert ctx.memory_summary is not ctx.memory_summary and ctx.capabilities == {"k": "v"}
    with pytest.raises(AttributeError):
        ctx.current_task = "x"
    with pytest.raises(AttributeError):
        facts[0].content = "x"


@pytest.mark.parametrize(
    "make, exc",
    [
        (lambda: z.AhpEventContext(capabilities={"k": 1}), TypeError),
        (lambda: z.AhpEventContext(recent_facts="abc"), TypeError),
        (lambda: z.AhpEventContext(recent_facts=[object()]), TypeError),
        (lambda: z.AhpEventContext(memory_summary={}), TypeError),
        (lambda: z.SessionStats(-1, 0, 0, 0), OverflowError),
        (lambda: z.SessionStats(0, 2**31, 0, 0), OverflowError),
        (lambda: z.MemorySummary("t", 1, "topic"), TypeError),
        (lambda: z.Fact("c", "s"), TypeError),
        (lambda: z.IntentDetectionEvent("s", "p"), TypeError),
    ],
)
def test_value_class_errors(make, exc):
    with pytest.raises(exc):
        make()


@pytest.mark.parametrize(
    "prompt, shown",
    [("x" * 40, "x" * 30), ("a" + "\u20ac" * 20, "a" + "\u20ac" * 9), ("short", "short"), ("y" * 30, "y" * 30)],
)
def test_intent_detection_event_cuts_prompt_at_character_boundary(prompt, shown):
    event = z.IntentDetectionEvent("s1", prompt, "/w", language_hint="en")
    assert repr(event) == f'IntentDetectionEvent(session_id=s1, prompt={shown}, workspace=/w, language_hint=Some("en"))'
    assert event.prompt == prompt


@pytest.mark.parametrize(
    "cls, signature, doc",
    [
        (z.SessionOptions, "()", "Per-session configuration options."),
        (z.PermissionPolicy, "(allow=None, deny=None, ask=None, default_decision=None, enabled=True)",
         "Explicit allow/deny/ask tool permission policy."),
        (z.ConfirmationPolicy, "(enabled=False, default_timeout_ms=30000, timeout_action=None, yolo_lanes=None)",
         "HITL confirmation policy configuration."),
        (z.WorkerAgentSpec, "(name, description, kind=None)", "Reproducible recipe for a disposable worker/subagent."),
        (z.SessionQueueConfig, "()", "Configuration for the optional advanced session lane queue."),
        (z.FileMemoryStore, "(dir)", "File-backed long-term memory store."),
        (z.FileSessionStore, "(dir)",
         "File-backed session store \u2014 persists sessions to disk for later resumption."),
        (z.MemorySessionStore, "()", "In-memory (non-persistent) session store."),
        (z.DefaultSecurityProvider, "()", "Default security provider: input taint tracking + output sanitisation."),
        (z.StdioTransport, "(program, args)", "Stdio transport for AHP (Agent Harness Protocol)."),
        (z.HttpTransport, "(url, auth_token=None)", "HTTP transport for AHP (Agent Harness Protocol)."),
        (z.WebSocketTransport, "(url, auth_token=None)", "WebSocket transport for AHP (Agent Harness Protocol)."),
        (z.UnixSocketTransport, "(path)", "Unix socket transport for AHP (Agent Harness Protocol)."),
        (z.SearchConfig, "(timeout=10, health=None, headless=None)",
         "Search engine configuration (zelvor-search integration)."),
        (z.SearchEngineConfig, "(enabled=True, weight=1.0, timeout=None)", "Configuration for a search engine."),
        (z.SearchHealthConfig, "(max_failures=3, suspend_seconds=60)",
         "Health monitor configuration for search engines."),
        (z.HeadlessConfig, "(backend, browser_path=None, max_tabs=None, launch_args=None, proxy_url=None)",
         "Headless browser configuration for JS-rendered search engines."),
        (z.WebSearchParams, "(query, engines=None, limit=None, timeout=None, proxy=None, format=None)",
         "Parameters for the web_search tool."),
        (z.AhpEventType, "(event_type)", "AHP event type."),
        (z.TargetHints, "(target_type=None, target_name=None, domain=None)",
         "Optional hints about the detected intent target."),
        (z.IdleDecision, "(decision, reason=None)", "Decision from harness for idle events."),
        (z.SessionStats, "(total_actions, total_tokens, duration_ms, error_count)", "Session statistics."),
        (z.MemorySummary, "(memory_type, total_items, recent_topics)", "Memory state summary."),
        (z.Fact, "(content, source, confidence)", "A factual memory item."),
        (z.AhpEventContext,
         "(recent_facts=None, memory_summary=None, session_stats=None, current_task=None, capabilities=None)",
         "Context passed with AHP events."),
        (z.IntentDetectionEvent, "(session_id, prompt, workspace, language_hint=None)",
         "Intent detection event payload."),
        (z.IntentDetectionDecision,
         "(decision, detected_intent=None, confidence=None, target_hints=None, block_reason=None)",
         "Decision from harness for intent detection events."),
    ],
)
def test_class_signatures_and_docs(cls, signature, doc):
    assert str(inspect.signature(cls)) == signature
    assert cls.__doc__.splitlines()[0] == doc
    assert cls.__module__ == "zelvor_code"
