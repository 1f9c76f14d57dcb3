"""The Session class as a whole: every method and property, in class order, each documented with its
text signature."""
import inspect

import zelvor_code as z

METHODS = """
send run stream send_request stream_request send_with_attachments stream_with_attachments history runs
run_snapshot run_events current_run active_tools cancel_run tool task delegate_task tasks parallel_task program
read_file bash glob grep web_search git git_command has_queue set_lane_handler complete_external_task
pending_external_tasks pending_confirmations confirm_tool_use cancel_confirmations queue_stats dead_letters
queue_metrics add_mcp_server add_mcp_server_config add_mcp register_agent_dir register_worker_agent
register_worker_agents remove_mcp_server remove_mcp mcp_status mcps tool_names tool_definitions trace_events
verification_reports verification_summary verification_summary_text verify_commands verification_presets
register_hook unregister_hook hook_count save remember_success remember_failure recall_similar recall_by_tags
memory_recent memory_stats get_working clear_working get_short_term clear_short_term list_commands
register_command cancel close
""".split()
PROPERTIES = ["session_id", "workspace", "init_warning", "has_memory"]


def test_members_in_class_order():
    public = [name for name in vars(z.Session) if not name.startswith("_")]
    assert [n for n in public if n not in PROPERTIES] == METHODS
    assert [n for n in public if n in PROPERTIES] == PROPERTIES
    assert all(isinstance(vars(z.Session)[n], property) or inspect.isgetsetdescriptor(vars(z.Session)[n])
               for n in PROPERTIES)


def test_every_method_shows_its_signature():
    for name in METHODS:
        method = getattr(z.Session, name)
        assert method.__text_signature__.startswith("($self"), name
        assert method.__doc__ and method.__doc__.strip(), name
        inspect.signature(method)  # readable by introspection


FIRST_LINES = {
    "confirm_tool_use": "Resolve a pending HITL tool confirmation.",
    "pending_confirmations": "Return pending HITL tool confirmations for this session.",
    "cancel_confirmations": "Cancel all pending HITL confirmations for this session.",
    "set_lane_handler": "Configure a lane's handler mode for explicit external/hybrid dispatch.",
    "pending_external_tasks": "Get pending external queue tasks.",
    "complete_external_task": "Complete an external queue task by ID.",
    "verify_commands": "Run verification commands and return a structured verification report.",
    "verification_presets": "Return project-aware verification command presets for this workspace.",
    "verification_reports": "Return structured verification reports recorded for this session.",
    "verification_summary": "Return a structured verification summary for this session.",
    "verification_summary_text": "Return a concise human-readable verification summary for this session.",
    "clear_short_term": "Clear short-term memory for this session.",
    "remember_success": "Remember a successful task execution.",
    "remember_failure": "Remember a failed task execution.",
    "add_mcp_server_config": "Add an MCP server with an object config.",
    "remove_mcp_server": "Remove an MCP server from this session.",
    "register_agent_dir": "Dynamically register agents from a directory with the live session.",
    "register_worker_agent": "Register a disposable worker agent into the live session.",
    "register_worker_agents": "Register many disposable worker agents into the live session.",
    "unregister_hook": "Unregister a hook by ID.",
    "register_command": "Register a custom slash command with a Python callback.",
    "tool_definitions": "Return full model-visible tool definitions currently registered on this session.",
}


def test_control_methods_open_their_documentation_with_their_summary():
    first = {name: getattr(z.Session, name).__doc__.strip().splitlines()[0] for name in FIRST_LINES}
    assert first == FIRST_LINES
