"""The core's log events as a Python application sees them: records of the `zelvor_code` loggers,
named after the event's target, at the matching level, with the named fields in the message and as
attributes; nothing on standard error unless the application shows it; redacted when the session has a
security provider."""
import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import zelvor_code as z

from scripted_model import EXAMPLES

KEY = "sk-abcdefghijklmnopqrstuvwx1234"
EXECUTE_LOGGER = "zelvor_code.core.agent.execution_mode"


def refusing_agent(server):
    """An agent whose provider answers every request with 401 and a message holding a key."""
    return z.Agent.create(f'default_model = "openai/m"\nproviders "openai" {{\n  apiKey = "test-key-0000"\n'
                          f'  base_url = {json.dumps(server + "/v1")}\n  models "m" {{ }}\n}}\n')


@pytest.fixture(scope="module")
def refusing_server():
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):  # noqa: N802
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            body = json.dumps({"error": {"message": f"Incorrect API key provided: {KEY}",
                                         "type": "invalid_request_error"}}).encode()
            self.send_response(401)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def failed_run(agent, tmp_path, security=False):
    options = z.SessionOptions()
    options.planning_mode = "disabled"
    if security:
        options.security_provider = z.DefaultSecurityProvider()
    session = agent.session(str(tmp_path), options)
    with pytest.raises(RuntimeError):
        session.send("hi")
    return session


def execute_failures(caplog):
    return [r for r in caplog.records if r.name == EXECUTE_LOGGER and "zelvor.agent.execute failed" in r.getMessage()]


@pytest.mark.parametrize("security", [False, True])
def test_a_failed_run_warns_through_logging_with_its_fields(refusing_server, tmp_path, caplog, security):
    caplog.set_level(logging.INFO, logger="zelvor_code")
    failed_run(refusing_agent(refusing_server), tmp_path, security)
    records = execute_failures(caplog)  # delivered by the time send returned
    assert len(records) == 1
    record = records[0]
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith('zelvor.agent.execute failed error="')
    assert "Incorrect API key provided" in record.error
    if security:
        assert KEY not in record.getMessage() and KEY not in record.error
        assert "[REDACTED:API_KEY]" in record.error
    else:
        assert KEY in record.error


def test_levels_decide_what_arrives_and_a_change_is_seen_at_the_next_call(refusing_server, tmp_path, caplog):
    agent = refusing_agent(refusing_server)
    caplog.set_level(logging.DEBUG)  # the capturing handler takes everything; the loggers decide
    logging.getLogger("zelvor_code").setLevel(logging.ERROR)
    try:
        failed_run(agent, tmp_path)
        assert execute_failures(caplog) == []
        # Only a child logger lowered: its records arrive, the others' stay off.
        logging.getLogger(EXECUTE_LOGGER).setLevel(logging.WARNING)
        failed_run(agent, tmp_path)
        assert len(execute_failures(caplog)) == 1
        assert all(r.levelno >= logging.ERROR for r in caplog.records
                   if r.name.startswith("zelvor_code.") and r.name != EXECUTE_LOGGER)
        logging.disable(logging.CRITICAL)
        failed_run(agent, tmp_path)
        assert len(execute_failures(caplog)) == 1
    finally:
        logging.disable(logging.NOTSET)
        logging.getLogger(EXECUTE_LOGGER).setLevel(logging.NOTSET)
        logging.getLogger("zelvor_code").setLevel(logging.NOTSET)


def child(code, **env):
    environment = {k: v for k, v in os.environ.items() if k != "ZELVOR_LOG"}
    environment.update(env)
    environment["PYTHONPATH"] = os.pathsep.join([str(EXAMPLES), environment.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=environment, timeout=60)


FAILING_RUN = """
    import http.server, json, sys, tempfile, threading
    import zelvor_code as z
    SETUP

    class Refuse(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            body = b'{"error": {"message": "no", "type": "invalid_request_error"}}'
            self.send_response(401)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Refuse)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/v1"
    agent = z.Agent.create('default_model = "openai/m"\\nproviders "openai" {\\n  apiKey = "test-key-0000"\\n'
                           f'  base_url = "{url}"\\n  models "m" {{ }}\\n}}\\n')
    options = z.SessionOptions()
    options.planning_mode = "disabled"
    session = agent.session(tempfile.mkdtemp(), options)
    try:
        session.send("hi")
    except RuntimeError:
        pass
    print("done")
"""


@pytest.mark.parametrize("setup, env, shown", [
    ("", {}, None),  # an application that configures nothing sees nothing
    ("import logging; logging.basicConfig(level=logging.INFO)", {}, "WARNING:" + EXECUTE_LOGGER + ":"),
    ("", {"ZELVOR_LOG": "warn"}, " WARN zelvor_code_core::agent::execution_mode: "),  # the core's own line
])
def test_what_standard_error_shows(setup, env, shown):
    done = child(FAILING_RUN.replace("SETUP", setup), **env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "done\n"
    if shown is None:
        assert done.stderr == ""
    else:
        assert shown in done.stderr, done.stderr
        assert "zelvor.agent.execute failed" in done.stderr


def test_records_queued_at_interpreter_exit_are_dropped_without_a_hang():
    # Streams left running at exit keep logging from the core's threads while the interpreter goes.
    code = """
        import logging, tempfile, threading
        import zelvor_code as z
        logging.basicConfig(level=logging.DEBUG)
        agent = z.Agent.create('default_model = "openai/m"\\nproviders "openai" {\\n  apiKey = "k"\\n'
                               '  base_url = "http://127.0.0.1:9/v1"\\n  models "m" { }\\n}\\n')
        sessions = [agent.session(tempfile.mkdtemp()) for _ in range(4)]
        streams = [s.stream("hi") for s in sessions]
        print("exiting")
    """
    done = child(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"


def test_a_forked_child_delivers_its_own_records():
    # The parent's delivery thread does not come along into the child; the child starts its own.
    code = FAILING_RUN.replace("SETUP", "import logging, os; logging.basicConfig(level=logging.WARNING)").replace(
        'print("done")', """print("done", flush=True)
    pid = os.fork()
    if pid == 0:
        child_session = agent.session(tempfile.mkdtemp(), options)
        try:
            child_session.send("hi")
        except RuntimeError:
            pass
        sys.stderr.flush()
        os._exit(0)
    os.waitpid(pid, 0)""")
    done = child(code)
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("WARNING:" + EXECUTE_LOGGER + ":zelvor.agent.execute failed") == 2, done.stderr


def test_a_change_is_seen_though_the_application_asked_the_package_logger_since(refusing_server, tmp_path, caplog):
    # Asking a logger whether a level is enabled fills logging's cache, as a change empties it: the
    # question must not hide the change from the core.
    agent = refusing_agent(refusing_server)
    caplog.set_level(logging.DEBUG)
    root = logging.getLogger("zelvor_code")
    try:
        root.setLevel(logging.CRITICAL)
        failed_run(agent, tmp_path)
        assert execute_failures(caplog) == []
        root.setLevel(logging.WARNING)
        assert root.isEnabledFor(logging.WARNING)
        failed_run(agent, tmp_path)
        assert len(execute_failures(caplog)) == 1
    finally:
        root.setLevel(logging.NOTSET)


def test_a_level_changed_while_another_thread_reads_the_levels_is_not_lost(refusing_server, tmp_path, caplog):
    # A thread entering the core reads every `zelvor_code` logger's level; one of them takes its time
    # (letting the GIL go). A change made meanwhile must be seen by the next call, not covered by the
    # slower reader's older answer.
    import threading
    import time

    reading = threading.Event()

    class SlowLogger(logging.Logger):
        slow = False

        def getEffectiveLevel(self):  # noqa: N802
            level = super().getEffectiveLevel()
            if SlowLogger.slow and threading.current_thread() is not threading.main_thread():
                reading.set()
                time.sleep(0.3)
            return level

    manager = logging.Logger.manager
    slow = SlowLogger("zelvor_code.slow_reader")
    slow.manager, slow.parent = manager, logging.getLogger("zelvor_code")
    manager.loggerDict[slow.name] = slow
    root = logging.getLogger("zelvor_code")
    agent = refusing_agent(refusing_server)
    try:
        caplog.set_level(logging.INFO)
        root.setLevel(logging.CRITICAL)  # nothing wanted while the reader reads
        SlowLogger.slow = True
        reader = threading.Thread(target=lambda: agent.session(str(tmp_path)))
        reader.start()
        assert reading.wait(30)
        SlowLogger.slow = False
        root.setLevel(logging.INFO)  # while the reader still reads the older levels
        reader.join(30)
        failed_run(agent, tmp_path)
        assert len(execute_failures(caplog)) == 1
    finally:
        SlowLogger.slow = False
        del manager.loggerDict[slow.name]
        root.setLevel(logging.NOTSET)
