"""Ctrl-C ends Agent.create while it waits: for a configuration file that never finishes reading, and
for a global MCP server that never answers its handshake. The process goes on afterwards: the server
that was started is gone and the next creation works."""

import signal
import textwrap
import time

import pytest

from interruptible import PROLOGUE, interruptible_call, start_child

ACL = ('default_model = "openai/m"\nproviders "openai" {\n  apiKey = "k"\n'
       '  base_url = "http://127.0.0.1:9"\n  models "m" { }\n}\n')

# The child waits in CALL (see interruptible.py) and, once interrupted, creates an agent again.
CHILD = """
import json, os
import zelvor_code as z
from zelvor_code import _native

ACL = {acl!r}
WORK = {work!r}

{setup}
"""
AFTER = 'z.Agent.create(ACL)\nprint("created again", flush=True)'

CASES = {
    # A path ending in .acl names a file to read; a FIFO nobody writes blocks the read forever.
    "config file that never finishes reading": dict(
        setup="path = os.path.join(WORK, 'agent.acl'); os.mkfifo(path)",
        call="z.Agent.create(path)",
        ready="waiting",
        check="pass",
    ),
    # The server reads its requests and never replies; the handshake would wait for minutes.
    "global MCP server that never answers": dict(
        setup=("pid_file = os.path.join(WORK, 'server.pid')\n"
               "servers = [{'name': 'mute', 'transport': 'stdio', 'command': 'sh', 'tool_timeout_secs': 600,\n"
               "            'args': ['-c', f\"echo $$ > '{pid_file}'; exec {sys.executable} -c 'import sys; sys.stdin.read()'\"]}]"),
        call="_native._testing.create_agent_with_mcp_servers(ACL, json.dumps(servers))",
        ready="server.pid",
        check="print('server ended' if ended(int(open(pid_file).read())) else 'server still running', flush=True)",
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_ctrl_c_interrupts_agent_creation(case, tmp_path):
    code = (PROLOGUE + textwrap.dedent(CHILD.format(acl=ACL, work=str(tmp_path), setup=case["setup"]))
            + interruptible_call(case["call"], case["check"], AFTER))
    proc = start_child(code)
    try:
        assert proc.stdout.readline().strip() == "waiting"
        if case["ready"] != "waiting":  # the server has been started
            deadline = time.monotonic() + 20
            while not (tmp_path / case["ready"]).exists() and time.monotonic() < deadline:
                time.sleep(0.02)
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    lines = out.splitlines()
    assert proc.returncode == 3, (out, err)
    assert lines[0].startswith("interrupted")
    # Ctrl-C is looked at every 100 ms; the wait itself would have lasted far longer.
    assert float(lines[0].split()[1]) < 8
    assert lines[-1] == "created again"
    if "server" in case["ready"]:
        assert lines[1] == "server ended"
