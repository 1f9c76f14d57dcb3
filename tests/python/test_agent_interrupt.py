"""Ctrl-C ends Agent.create while it waits: for a configuration file that never finishes reading, and
for a global MCP server that never answers its handshake. The process goes on afterwards: the server
that was started is gone and the next creation works."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

ACL = ('default_model = "openai/m"\nproviders "openai" {\n  apiKey = "k"\n'
       '  base_url = "http://127.0.0.1:9"\n  models "m" { }\n}\n')

# The child prints "waiting" once the blocking call is under way, then either "interrupted <seconds>"
# and the result of CHECK (exit status 3), or "returned" when the call came back by itself.
CHILD = """
import json, os, sys, time
import zelvor_code as z
from zelvor_code import _native

ACL = {acl!r}
WORK = {work!r}

def ended(pid):
    for _ in range(250):
        try:
            state = open(f"/proc/{{pid}}/stat").read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        if state == "Z":
            return True
        time.sleep(0.02)
    return False

{setup}
print("waiting", flush=True)
start = time.monotonic()
try:
    {call}
except KeyboardInterrupt:
    print(f"interrupted {{time.monotonic() - start:.2f}}", flush=True)
    {check}
    z.Agent.create(ACL)
    print("created again", flush=True)
    sys.exit(3)
print("returned", flush=True)
"""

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
    code = CHILD.format(acl=ACL, work=str(tmp_path), setup=case["setup"], call=case["call"], check=case["check"])
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=os.environ.copy(),
                            # Python installs its Ctrl-C handler only where SIGINT is not ignored at start, and a
                            # launcher that runs this suite in the background may have left it ignored.
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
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
