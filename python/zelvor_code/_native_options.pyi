# Types of the option, policy, store, transport, search-settings and harness value classes of
# zelvor_code._native.
from typing import Any, Dict, List, Optional, Sequence

class PermissionPolicy:
    allow: List[str]
    deny: List[str]
    ask: List[str]
    default_decision: str
    enabled: bool
    def __init__(
        self,
        allow: Optional[Sequence[str]] = None,
        deny: Optional[Sequence[str]] = None,
        ask: Optional[Sequence[str]] = None,
        default_decision: Optional[str] = None,
        enabled: bool = True,
    ) -> None: ...

class ConfirmationPolicy:
    enabled: bool
    default_timeout_ms: int
    timeout_action: str
    yolo_lanes: List[str]
    def __init__(
        self,
        enabled: bool = False,
        default_timeout_ms: int = 30000,
        timeout_action: Optional[str] = None,
        yolo_lanes: Optional[Sequence[str]] = None,
    ) -> None: ...

class WorkerAgentSpec:
    name: str
    description: str
    kind: str
    hidden: bool
    permissions: Optional[PermissionPolicy]
    model: Optional[str]
    prompt: Optional[str]
    max_steps: Optional[int]
    confirmation_inheritance: Optional[str]
    def __init__(self, name: str, description: str, kind: Optional[str] = None) -> None: ...
    @staticmethod
    def read_only(name: str, description: str) -> WorkerAgentSpec: ...
    @staticmethod
    def planner(name: str, description: str) -> WorkerAgentSpec: ...
    @staticmethod
    def implementer(name: str, description: str) -> WorkerAgentSpec: ...
    @staticmethod
    def verifier(name: str, description: str) -> WorkerAgentSpec: ...
    @staticmethod
    def reviewer(name: str, description: str) -> WorkerAgentSpec: ...
    @staticmethod
    def custom(name: str, description: str) -> WorkerAgentSpec: ...

class SessionQueueConfig:
    query_max_concurrency: int
    def __init__(self) -> None: ...
    def with_lane_features(self) -> None: ...
    def set_query_concurrency(self, n: int) -> None: ...
    def set_execute_concurrency(self, n: int) -> None: ...
    def set_generate_concurrency(self, n: int) -> None: ...
    def enable_dlq(self, max_size: Optional[int] = None) -> None: ...
    def enable_metrics(self) -> None: ...
    def enable_alerts(self) -> None: ...
    def set_timeout(self, timeout_ms: int) -> None: ...
    def set_lane_handler(self, lane: str, mode: str, timeout_ms: int = 60000) -> None: ...

class FileMemoryStore:
    dir: str
    def __init__(self, dir: str) -> None: ...

class FileSessionStore:
    dir: str
    def __init__(self, dir: str) -> None: ...

class MemorySessionStore:
    def __init__(self) -> None: ...

class DefaultSecurityProvider:
    def __init__(self) -> None: ...

class StdioTransport:
    program: str
    args: List[str]
    def __init__(self, program: str, args: Sequence[str]) -> None: ...

class HttpTransport:
    url: str
    auth_token: Optional[str]
    def __init__(self, url: str, auth_token: Optional[str] = None) -> None: ...

class WebSocketTransport:
    url: str
    auth_token: Optional[str]
    def __init__(self, url: str, auth_token: Optional[str] = None) -> None: ...

class UnixSocketTransport:
    path: str
    def __init__(self, path: str) -> None: ...

class SessionOptions:
    model: Optional[str]
    builtin_skills: bool
    skill_dirs: List[str]
    agent_dirs: List[str]
    worker_agents: List[WorkerAgentSpec]
    queue_config: Optional[SessionQueueConfig]
    permission_policy: Optional[PermissionPolicy]
    confirmation_policy: Optional[ConfirmationPolicy]
    auto_compact: bool
    auto_compact_threshold: Optional[float]
    memory_store: Optional[Any]
    session_store: Optional[Any]
    security_provider: Optional[Any]
    role: Optional[str]
    guidelines: Optional[str]
    response_style: Optional[str]
    extra: Optional[str]
    max_tool_rounds: Optional[int]
    planning_mode: Optional[str]
    planning: Optional[bool]
    goal_tracking: bool
    max_parse_retries: Optional[int]
    tool_timeout_ms: Optional[int]
    circuit_breaker_threshold: Optional[int]
    temperature: Optional[float]
    thinking_budget: Optional[int]
    continuation_enabled: Optional[bool]
    max_continuation_turns: Optional[int]
    max_execution_time_ms: Optional[int]
    session_id: Optional[str]
    auto_save: bool
    ahp_transport: Optional[Any]
    def __init__(self) -> None: ...
    def add_instruction(self, name: str, content: str) -> None: ...
    def add_persona(self, name: str, content: str) -> None: ...
    def add_worker_agent(self, worker: WorkerAgentSpec) -> None: ...

class WebSearchParams:
    query: str
    engines: Optional[List[str]]
    limit: Optional[int]
    timeout: Optional[int]
    proxy: Optional[str]
    format: Optional[str]
    def __init__(
        self,
        query: str,
        engines: Optional[Sequence[str]] = None,
        limit: Optional[int] = None,
        timeout: Optional[int] = None,
        proxy: Optional[str] = None,
        format: Optional[str] = None,
    ) -> None: ...

class SearchEngineConfig:
    enabled: bool
    weight: float
    timeout: Optional[int]
    def __init__(self, enabled: bool = True, weight: float = 1.0, timeout: Optional[int] = None) -> None: ...

class SearchHealthConfig:
    max_failures: int
    suspend_seconds: int
    def __init__(self, max_failures: int = 3, suspend_seconds: int = 60) -> None: ...

class BrowserBackend:
    Chrome: BrowserBackend
    Lightpanda: BrowserBackend
    def __int__(self) -> int: ...

class HeadlessConfig:
    backend: BrowserBackend
    browser_path: Optional[str]
    max_tabs: Optional[int]
    launch_args: Optional[List[str]]
    proxy_url: Optional[str]
    def __init__(
        self,
        backend: BrowserBackend,
        browser_path: Optional[str] = None,
        max_tabs: Optional[int] = None,
        launch_args: Optional[Sequence[str]] = None,
        proxy_url: Optional[str] = None,
    ) -> None: ...

class SearchConfig:
    timeout: int
    health: Optional[SearchHealthConfig]
    headless: Optional[HeadlessConfig]
    def __init__(
        self, timeout: int = 10, health: Optional[SearchHealthConfig] = None, headless: Optional[HeadlessConfig] = None
    ) -> None: ...
    def set_engine(self, name: str, config: SearchEngineConfig) -> None: ...
    def get_engine(self, name: str) -> Optional[SearchEngineConfig]: ...
    def engine_names(self) -> List[str]: ...

class AhpEventType:
    def __init__(self, event_type: str) -> None: ...

class TargetHints:
    @property
    def target_type(self) -> Optional[str]: ...
    @property
    def target_name(self) -> Optional[str]: ...
    @property
    def domain(self) -> Optional[str]: ...
    def __init__(
        self, target_type: Optional[str] = None, target_name: Optional[str] = None, domain: Optional[str] = None
    ) -> None: ...

class IdleDecision:
    def __init__(self, decision: str, reason: Optional[str] = None) -> None: ...
    def is_allow(self) -> bool: ...
    def is_defer(self) -> bool: ...
    def get_reason(self) -> Optional[str]: ...

class SessionStats:
    @property
    def total_actions(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...
    @property
    def duration_ms(self) -> int: ...
    @property
    def error_count(self) -> int: ...
    def __init__(self, total_actions: int, total_tokens: int, duration_ms: int, error_count: int) -> None: ...

class MemorySummary:
    @property
    def memory_type(self) -> str: ...
    @property
    def total_items(self) -> int: ...
    @property
    def recent_topics(self) -> List[str]: ...
    def __init__(self, memory_type: str, total_items: int, recent_topics: Sequence[str]) -> None: ...

class Fact:
    @property
    def content(self) -> str: ...
    @property
    def source(self) -> str: ...
    @property
    def confidence(self) -> float: ...
    def __init__(self, content: str, source: str, confidence: float) -> None: ...

class AhpEventContext:
    @property
    def recent_facts(self) -> Optional[List[Fact]]: ...
    @property
    def memory_summary(self) -> Optional[MemorySummary]: ...
    @property
    def session_stats(self) -> Optional[SessionStats]: ...
    @property
    def current_task(self) -> Optional[str]: ...
    @property
    def capabilities(self) -> Optional[Dict[str, str]]: ...
    def __init__(
        self,
        recent_facts: Optional[Sequence[Fact]] = None,
        memory_summary: Optional[MemorySummary] = None,
        session_stats: Optional[SessionStats] = None,
        current_task: Optional[str] = None,
        capabilities: Optional[Dict[str, str]] = None,
    ) -> None: ...

class IntentDetectionEvent:
    @property
    def session_id(self) -> str: ...
    @property
    def prompt(self) -> str: ...
    @property
    def workspace(self) -> str: ...
    @property
    def language_hint(self) -> Optional[str]: ...
    def __init__(self, session_id: str, prompt: str, workspace: str, language_hint: Optional[str] = None) -> None: ...

class IntentDetectionDecision:
    def __init__(
        self,
        decision: str,
        detected_intent: Optional[str] = None,
        confidence: Optional[float] = None,
        target_hints: Optional[TargetHints] = None,
        block_reason: Optional[str] = None,
    ) -> None: ...
    def is_allow(self) -> bool: ...
    def is_block(self) -> bool: ...
    def get_detected_intent(self) -> Optional[str]: ...
    def get_confidence(self) -> Optional[float]: ...
    def get_target_hints(self) -> Optional[TargetHints]: ...
    def get_block_reason(self) -> Optional[str]: ...
