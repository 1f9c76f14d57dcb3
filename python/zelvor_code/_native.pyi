"""ZELVOR Code - Native AI coding agent library for Python."""

from collections.abc import AsyncIterator, Iterator
from typing import Any, Final

# The option, policy, store, transport, search-settings and harness value classes.
from zelvor_code._native_options import *  # noqa: F401,F403

__version__: str
__all__: list[str]

class PanicException(BaseException):
    """Raised when the native core hits an internal failure, such as a blocking call made from one of
    its own threads."""

class Agent:
    """AI coding agent. Create with `Agent.create()`, then call `agent.session()`."""

    @staticmethod
    def create(config_source: str) -> Agent:
        """Create an Agent from a config file path or inline config string."""
    def refresh_mcp_tools(self) -> None:
        """Update the agent-level cache of global MCP tools from the connected servers."""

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

class EventStream(Iterator[AgentEvent], AsyncIterator[AgentEvent]):
    """Iterator / async-iterator that yields AgentEvents from a streaming execution."""

    def __iter__(self) -> EventStream: ...
    def __next__(self) -> AgentEvent: ...
    def __aiter__(self) -> EventStream: ...
    def __anext__(self) -> Any: ...

class SkillInfo:
    """Metadata about a built-in skill."""

    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def kind(self) -> str: ...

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
