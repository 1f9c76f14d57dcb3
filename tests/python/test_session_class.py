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
