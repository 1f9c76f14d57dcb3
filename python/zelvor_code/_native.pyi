"""ZELVOR Code - Native AI coding agent library for Python."""

from collections.abc import AsyncIterator, Awaitable, Callable, Iterator, Sequence
from os import PathLike
from typing import Any, Dict, Final, List, Optional, Self, final

from typing_extensions import disjoint_base

# What a parameter that takes a file-system path accepts, as Python's own functions do.
_Path = str | bytes | PathLike[str] | PathLike[bytes]

__version__: str
__all__ = [
    "Agent",
    "Session",
    "AgentResult",
    "AgentEvent",
    "ToolResult",
    "WebSearchParams",
    "EventStream",
    "SkillInfo",
    "FileMemoryStore",
    "FileSessionStore",
    "MemorySessionStore",
    "DefaultSecurityProvider",
    "StdioTransport",
    "HttpTransport",
    "WebSocketTransport",
    "UnixSocketTransport",
    "PermissionPolicy",
    "ConfirmationPolicy",
    "WorkerAgentSpec",
    "AgentDefinition",
    "SessionOptions",
    "SessionQueueConfig",
    "SearchConfig",
    "SearchEngineConfig",
    "SearchHealthConfig",
    "BrowserBackend",
    "HeadlessConfig",
    "EventType",
    "AhpEventType",
    "Fact",
    "MemorySummary",
    "SessionStats",
    "IdleDecision",
    "AhpEventContext",
    "TargetHints",
    "IntentDetectionEvent",
    "IntentDetectionDecision",
    "format_verification_summary",
    "builtin_skills",
]

class PanicException(BaseException):
    """Raised when the native core hits an internal failure, such as a blocking call made from one of
    its own threads."""

@final
class Agent:
    """AI coding agent. Create with `Agent.create()`, then call `agent.session()`."""

    @staticmethod
    def create(config_source: str | PathLike[str]) -> Agent:
        """Create an Agent from a config file path or inline config string."""
    def refresh_mcp_tools(self) -> None:
        """Update the agent-level cache of global MCP tools from the connected servers."""
    def session(
        self,
        workspace: _Path,
        options: SessionOptions | None = None,
        model: str | None = None,
        builtin_skills: bool | None = None,
        skill_dirs: Sequence[_Path] | None = None,
        agent_dirs: Sequence[_Path] | None = None,
        queue_config: SessionQueueConfig | None = None,
        planning_mode: str | None = None,
        planning: bool | None = None,
        goal_tracking: bool | None = None,
        max_parse_retries: int | None = None,
        tool_timeout_ms: int | None = None,
        circuit_breaker_threshold: int | None = None,
    ) -> Session: ...
    def resume_session(self, session_id: str, options: SessionOptions) -> Session:
        """Resume a session saved earlier in the options' session store, by its id."""
    def session_for_agent(
        self,
        workspace: _Path,
        agent_name: str,
        agent_dirs: Sequence[_Path] | None = None,
        options: SessionOptions | None = None,
    ) -> Session: ...
    def session_for_worker(
        self, workspace: _Path, worker: WorkerAgentSpec, options: SessionOptions | None = None
    ) -> Session: ...

@final
class Session:
    """Workspace-bound session. All LLM and tool operations happen here."""

    def send(self, prompt: str | dict[str, Any], history: list[dict[str, Any]] | None = None) -> AgentResult: ...
    def run(self, prompt: str | dict[str, Any], history: list[dict[str, Any]] | None = None) -> AgentResult: ...
    def stream(self, prompt: str | dict[str, Any], history: list[dict[str, Any]] | None = None) -> EventStream: ...
    def send_request(self, request: dict[str, Any]) -> AgentResult: ...
    def stream_request(self, request: dict[str, Any]) -> EventStream: ...
    def send_with_attachments(
        self, prompt: str, attachments: Sequence[dict[str, Any]], history: list[dict[str, Any]] | None = None
    ) -> AgentResult: ...
    def stream_with_attachments(
        self, prompt: str, attachments: Sequence[dict[str, Any]], history: list[dict[str, Any]] | None = None
    ) -> EventStream: ...
    def history(self) -> list[dict[str, Any]]: ...
    def runs(self) -> list[dict[str, Any]]: ...
    def run_snapshot(self, run_id: str) -> dict[str, Any] | None: ...
    def run_events(self, run_id: str) -> list[dict[str, Any]]: ...
    def current_run(self) -> dict[str, Any] | None: ...
    def active_tools(self) -> list[dict[str, Any]]: ...
    def cancel_run(self, run_id: str) -> bool: ...
    def tool(self, name: str, args: dict[str, Any]) -> ToolResult: ...
    def task(self, options: dict[str, Any]) -> ToolResult: ...
    def delegate_task(
        self, agent: str, description: str, prompt: str, background: bool = False, max_steps: int | None = None
    ) -> ToolResult: ...
    def tasks(self, tasks: Any) -> ToolResult: ...
    def parallel_task(self, tasks: Any) -> ToolResult: ...
    def program(self, options: dict[str, Any]) -> ToolResult: ...
    def read_file(self, path: _Path) -> str: ...
    def bash(self, command: str) -> str: ...
    def glob(self, pattern: str) -> list[str]: ...
    def grep(self, pattern: str) -> str: ...
    def web_search(self, params: WebSearchParams) -> ToolResult: ...
    def git(
        self,
        command: str | dict[str, Any],
        subcommand: str | None = None,
        name: str | None = None,
        path: _Path | None = None,
        new_branch: bool = True,
        base: str | None = None,
        force: bool = False,
        max_count: int | None = None,
        message: str | None = None,
        include_untracked: bool = False,
        target: str | None = None,
        reference: str | None = None,
    ) -> ToolResult: ...
    def git_command(self, args: dict[str, Any]) -> ToolResult: ...
    def has_queue(self) -> bool: ...
    def set_lane_handler(self, lane: str, mode: str = "internal", timeout_ms: int = 60000) -> None:
        """Hand a lane's tool calls to the host ("external"), keep them ("internal"), or both ("hybrid").

        `timeout_ms` bounds each attempt: an attempt the host does not answer in time fails, and the
        lane tries the command again, announcing it again under the same task id.
        """
    def complete_external_task(
        self, task_id: str, success: bool = True, result: dict[str, Any] | None = None, error: str | None = None
    ) -> bool:
        """Answer a pending external task; False when no attempt of it waits (any more).

        `result` holds the tool's text output under "output" and an integer "exit_code"; "metadata"
        (any JSON value) is optional. `success=False` with an `error` text fails the attempt. A command
        may run more than once (an attempt timed out and was announced again under the same id): the
        answer completes whichever attempt waits when it comes.
        """
    def pending_external_tasks(self) -> list[dict[str, Any]]:
        """The tasks waiting for the host: dicts of task_id, session_id, lane, command_type, payload
        (the tool's arguments) and timeout_ms. A task timed out and tried again keeps its task id."""
    def pending_confirmations(self) -> list[dict[str, Any]]: ...
    def confirm_tool_use(self, tool_id: str, approved: bool, reason: str | None = None) -> bool: ...
    def cancel_confirmations(self) -> int: ...
    def queue_stats(self) -> dict[str, Any]: ...
    def dead_letters(self) -> list[dict[str, Any]]: ...
    def queue_metrics(self) -> dict[str, Any] | None: ...
    def add_mcp_server(
        self,
        name: str,
        transport: str = "stdio",
        command: str | None = None,
        args: list[str] | None = None,
        url: str | None = None,
        headers: dict[str, str] | None = None,
        env: dict[str, str] | None = None,
        timeout_ms: int | None = None,
    ) -> int: ...
    def add_mcp_server_config(self, config: dict[str, Any]) -> int: ...
    def add_mcp(self, config: dict[str, Any]) -> int: ...
    def register_agent_dir(self, path: _Path) -> int: ...
    def register_worker_agent(self, worker: WorkerAgentSpec) -> AgentDefinition: ...
    def register_worker_agents(self, workers: Sequence[WorkerAgentSpec]) -> list[AgentDefinition]: ...
    def remove_mcp_server(self, name: str) -> None: ...
    def remove_mcp(self, name: str) -> None: ...
    def mcp_status(self) -> dict[str, dict[str, Any]]: ...
    def mcps(self) -> dict[str, dict[str, Any]]: ...
    def tool_names(self) -> list[str]: ...
    def tool_definitions(self) -> list[dict[str, Any]]: ...
    def trace_events(self) -> list[dict[str, Any]]: ...
    def verification_reports(self) -> list[dict[str, Any]]: ...
    def verification_summary(self) -> dict[str, Any]: ...
    def verification_summary_text(self) -> str: ...
    def verify_commands(self, subject: str, commands: list[dict[str, Any]]) -> dict[str, Any]: ...
    def verification_presets(self) -> list[dict[str, Any]]: ...
    def register_hook(
        self,
        hook_id: str,
        event_type: str,
        matcher: dict[str, str] | None = None,
        config: dict[str, Any] | None = None,
        handler: Callable[[dict[str, Any]], dict[str, Any] | None] | None = None,
    ) -> None: ...
    def unregister_hook(self, hook_id: str) -> bool: ...
    def hook_count(self) -> int: ...
    @property
    def session_id(self) -> str: ...
    @property
    def workspace(self) -> str: ...
    @property
    def init_warning(self) -> str | None: ...
    @property
    def has_memory(self) -> bool: ...
    def save(self) -> None: ...
    def remember_success(self, task: str, tools: list[str], result: str) -> None: ...
    def remember_failure(self, task: str, error: str, tools: list[str]) -> None: ...
    def recall_similar(self, query: str, limit: int = 5) -> list[dict[str, Any]]: ...
    def recall_by_tags(self, tags: list[str], limit: int = 10) -> list[dict[str, Any]]: ...
    def memory_recent(self, limit: int = 10) -> list[dict[str, Any]]: ...
    def memory_stats(self) -> dict[str, int]: ...
    def get_working(self) -> list[dict[str, Any]]: ...
    def clear_working(self) -> None: ...
    def get_short_term(self) -> list[dict[str, Any]]: ...
    def clear_short_term(self) -> None: ...
    def list_commands(self) -> list[dict[str, Any]]: ...
    def register_command(self, name: str, description: str, handler: Callable[[str, dict[str, Any]], str]) -> None: ...
    def cancel(self) -> bool: ...
    def close(self) -> None: ...

@final
class AgentResult:
    """Result of a non-streaming agent execution."""

    @property
    def text(self) -> str: ...
    @property
    def tool_calls_count(self) -> int: ...
    @property
    def prompt_tokens(self) -> int: ...
    @property
    def completion_tokens(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...
    @property
    def verification_status(self) -> str: ...
    @property
    def pending_verification_count(self) -> int: ...
    @property
    def failed_verification_count(self) -> int: ...
    @property
    def verification_report_count(self) -> int: ...
    @property
    def verification_summary_json(self) -> str: ...
    @property
    def verification_summary_text(self) -> str: ...

@final
class AgentEvent:
    """A single event from the agent's streaming output."""

    @property
    def event_type(self) -> str: ...
    @property
    def text(self) -> str | None: ...
    @property
    def tool_name(self) -> str | None: ...
    @property
    def tool_id(self) -> str | None: ...
    @property
    def tool_output(self) -> str | None: ...
    @property
    def exit_code(self) -> int | None: ...
    @property
    def turn(self) -> int | None: ...
    @property
    def prompt(self) -> str | None: ...
    @property
    def error(self) -> str | None: ...
    @property
    def total_tokens(self) -> int | None: ...
    @property
    def verification_summary_json(self) -> str | None: ...
    @property
    def verification_summary_text(self) -> str | None: ...
    @property
    def data(self) -> str | None:
        """Extra data for events that don't map to standard fields (JSON-encoded)"""

@final
class ToolResult:
    """Result of a direct tool execution (no LLM)."""

    @property
    def name(self) -> str: ...
    @property
    def output(self) -> str: ...
    @property
    def exit_code(self) -> int: ...
    @property
    def metadata_json(self) -> str | None:
        """Raw JSON-encoded tool metadata returned by the core API, or None."""
    @property
    def metadata(self) -> Any: ...

@final
class EventStream(Iterator[AgentEvent], AsyncIterator[AgentEvent]):
    """Iterator / async-iterator that yields AgentEvents from a streaming execution."""

    def __iter__(self) -> EventStream: ...
    def __next__(self) -> AgentEvent: ...
    def __aiter__(self) -> EventStream: ...
    def __anext__(self) -> Awaitable[AgentEvent]: ...

@final
class SkillInfo:
    """Metadata about a built-in skill."""

    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def kind(self) -> str: ...

@final
class AgentDefinition:
    """Compiled agent definition returned after registering a worker."""

    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def native(self) -> bool: ...
    @property
    def hidden(self) -> bool: ...
    @property
    def model(self) -> str | None: ...
    @property
    def prompt(self) -> str | None: ...
    @property
    def max_steps(self) -> int | None: ...
    @property
    def confirmation_inheritance(self) -> str | None: ...

@final
class EventType:
    """String constants to compare with an event's `event_type`."""

    START: Final[str]
    END: Final[str]
    ERROR: Final[str]
    TURN_START: Final[str]
    TURN_END: Final[str]
    TEXT_DELTA: Final[str]
    TOOL_START: Final[str]
    TOOL_END: Final[str]
    TOOL_OUTPUT_DELTA: Final[str]
    PERMISSION_DENIED: Final[str]
    CONFIRMATION_REQUIRED: Final[str]
    CONFIRMATION_RECEIVED: Final[str]
    CONFIRMATION_TIMEOUT: Final[str]
    EXTERNAL_TASK_PENDING: Final[str]
    EXTERNAL_TASK_COMPLETED: Final[str]

def format_verification_summary(summary: str | dict[str, Any]) -> str: ...
def builtin_skills() -> list[SkillInfo]:
    """Return a list of built-in skills compiled into the library."""

# The option, policy, store, transport, search-settings and harness value classes.

@final
class PermissionPolicy:
    allow: List[str]
    deny: List[str]
    ask: List[str]
    default_decision: str
    enabled: bool
    def __new__(
        cls,
        allow: Optional[Sequence[str]] = None,
        deny: Optional[Sequence[str]] = None,
        ask: Optional[Sequence[str]] = None,
        default_decision: Optional[str] = None,
        enabled: bool = True,
    ) -> Self: ...

@final
class ConfirmationPolicy:
    enabled: bool
    default_timeout_ms: int
    timeout_action: str
    yolo_lanes: List[str]
    def __new__(
        cls,
        enabled: bool = False,
        default_timeout_ms: int = 30000,
        timeout_action: Optional[str] = None,
        yolo_lanes: Optional[Sequence[str]] = None,
    ) -> Self: ...

@final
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
    def __new__(cls, name: str, description: str, kind: Optional[str] = None) -> Self: ...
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

@final
class SessionQueueConfig:
    query_max_concurrency: int
    def __new__(cls) -> Self: ...
    def with_lane_features(self) -> None: ...
    def set_query_concurrency(self, n: int) -> None: ...
    def set_execute_concurrency(self, n: int) -> None: ...
    def set_generate_concurrency(self, n: int) -> None: ...
    def enable_dlq(self, max_size: Optional[int] = None) -> None: ...
    def enable_metrics(self) -> None: ...
    def enable_alerts(self) -> None: ...
    def set_timeout(self, timeout_ms: int) -> None: ...
    def set_lane_handler(self, lane: str, mode: str, timeout_ms: int = 60000) -> None: ...

@disjoint_base
class FileMemoryStore:
    @property
    def dir(self) -> str: ...
    @dir.setter
    def dir(self, value: _Path) -> None: ...
    def __new__(cls, dir: _Path) -> Self: ...

@disjoint_base
class FileSessionStore:
    @property
    def dir(self) -> str: ...
    @dir.setter
    def dir(self, value: _Path) -> None: ...
    def __new__(cls, dir: _Path) -> Self: ...

@disjoint_base
class MemorySessionStore:
    def __new__(cls) -> Self: ...

@disjoint_base
class DefaultSecurityProvider:
    def __new__(cls) -> Self: ...

@disjoint_base
class StdioTransport:
    program: str
    args: List[str]
    def __new__(cls, program: str, args: Sequence[str]) -> Self: ...

@disjoint_base
class HttpTransport:
    url: str
    auth_token: Optional[str]
    def __new__(cls, url: str, auth_token: Optional[str] = None) -> Self: ...

@disjoint_base
class WebSocketTransport:
    url: str
    auth_token: Optional[str]
    def __new__(cls, url: str, auth_token: Optional[str] = None) -> Self: ...

@disjoint_base
class UnixSocketTransport:
    @property
    def path(self) -> str: ...
    @path.setter
    def path(self, value: _Path) -> None: ...
    def __new__(cls, path: _Path) -> Self: ...

@final
class SessionOptions:
    model: Optional[str]
    builtin_skills: bool
    @property
    def skill_dirs(self) -> List[str]: ...
    @skill_dirs.setter
    def skill_dirs(self, value: Sequence[_Path]) -> None: ...
    @property
    def agent_dirs(self) -> List[str]: ...
    @agent_dirs.setter
    def agent_dirs(self, value: Sequence[_Path]) -> None: ...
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
    def __new__(cls) -> Self: ...
    def add_instruction(self, name: str, content: str) -> None: ...
    def add_persona(self, name: str, content: str) -> None: ...
    def add_worker_agent(self, worker: WorkerAgentSpec) -> None: ...

@final
class WebSearchParams:
    query: str
    engines: Optional[List[str]]
    limit: Optional[int]
    timeout: Optional[int]
    proxy: Optional[str]
    format: Optional[str]
    def __new__(
        cls,
        query: str,
        engines: Optional[Sequence[str]] = None,
        limit: Optional[int] = None,
        timeout: Optional[int] = None,
        proxy: Optional[str] = None,
        format: Optional[str] = None,
    ) -> Self: ...

@final
class SearchEngineConfig:
    enabled: bool
    weight: float
    timeout: Optional[int]
    def __new__(cls, enabled: bool = True, weight: float = 1.0, timeout: Optional[int] = None) -> Self: ...

@final
class SearchHealthConfig:
    max_failures: int
    suspend_seconds: int
    def __new__(cls, max_failures: int = 3, suspend_seconds: int = 60) -> Self: ...

@final
class BrowserBackend:
    Chrome: BrowserBackend
    Lightpanda: BrowserBackend
    def __int__(self) -> int: ...

@final
class HeadlessConfig:
    backend: BrowserBackend
    browser_path: Optional[str]
    max_tabs: Optional[int]
    launch_args: Optional[List[str]]
    proxy_url: Optional[str]
    def __new__(
        cls,
        backend: BrowserBackend,
        browser_path: Optional[str] = None,
        max_tabs: Optional[int] = None,
        launch_args: Optional[Sequence[str]] = None,
        proxy_url: Optional[str] = None,
    ) -> Self: ...

@final
class SearchConfig:
    timeout: int
    health: Optional[SearchHealthConfig]
    headless: Optional[HeadlessConfig]
    def __new__(
        cls, timeout: int = 10, health: Optional[SearchHealthConfig] = None, headless: Optional[HeadlessConfig] = None
    ) -> Self: ...
    def set_engine(self, name: str, config: SearchEngineConfig) -> None: ...
    def get_engine(self, name: str) -> Optional[SearchEngineConfig]: ...
    def engine_names(self) -> List[str]: ...

@final
class AhpEventType:
    def __new__(cls, event_type: str) -> Self: ...

@final
class TargetHints:
    @property
    def target_type(self) -> Optional[str]: ...
    @property
    def target_name(self) -> Optional[str]: ...
    @property
    def domain(self) -> Optional[str]: ...
    def __new__(
        cls, target_type: Optional[str] = None, target_name: Optional[str] = None, domain: Optional[str] = None
    ) -> Self: ...

@final
class IdleDecision:
    def __new__(cls, decision: str, reason: Optional[str] = None) -> Self: ...
    def is_allow(self) -> bool: ...
    def is_defer(self) -> bool: ...
    def get_reason(self) -> Optional[str]: ...

@final
class SessionStats:
    @property
    def total_actions(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...
    @property
    def duration_ms(self) -> int: ...
    @property
    def error_count(self) -> int: ...
    def __new__(cls, total_actions: int, total_tokens: int, duration_ms: int, error_count: int) -> Self: ...

@final
class MemorySummary:
    @property
    def memory_type(self) -> str: ...
    @property
    def total_items(self) -> int: ...
    @property
    def recent_topics(self) -> List[str]: ...
    def __new__(cls, memory_type: str, total_items: int, recent_topics: Sequence[str]) -> Self: ...

@final
class Fact:
    @property
    def content(self) -> str: ...
    @property
    def source(self) -> str: ...
    @property
    def confidence(self) -> float: ...
    def __new__(cls, content: str, source: str, confidence: float) -> Self: ...

@final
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
    def __new__(
        cls,
        recent_facts: Optional[Sequence[Fact]] = None,
        memory_summary: Optional[MemorySummary] = None,
        session_stats: Optional[SessionStats] = None,
        current_task: Optional[str] = None,
        capabilities: Optional[Dict[str, str]] = None,
    ) -> Self: ...

@final
class IntentDetectionEvent:
    @property
    def session_id(self) -> str: ...
    @property
    def prompt(self) -> str: ...
    @property
    def workspace(self) -> str: ...
    @property
    def language_hint(self) -> Optional[str]: ...
    def __new__(cls, session_id: str, prompt: str, workspace: str, language_hint: Optional[str] = None) -> Self: ...

@final
class IntentDetectionDecision:
    def __new__(
        cls,
        decision: str,
        detected_intent: Optional[str] = None,
        confidence: Optional[float] = None,
        target_hints: Optional[TargetHints] = None,
        block_reason: Optional[str] = None,
    ) -> Self: ...
    def is_allow(self) -> bool: ...
    def is_block(self) -> bool: ...
    def get_detected_intent(self) -> Optional[str]: ...
    def get_confidence(self) -> Optional[float]: ...
    def get_target_hints(self) -> Optional[TargetHints]: ...
    def get_block_reason(self) -> Optional[str]: ...
