"""The quickstart's offline provider speaks the streaming chat-completions wire format and its script
really fixes the sample project."""

import http.client
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import scripted_provider  # noqa: E402
from scripted_provider import ScriptedProvider  # noqa: E402

TOOLS = [{"type": "function", "function": {"name": n, "parameters": {"type": "object"}}}
         for n in ("bash", "read", "edit")]


def post(provider, body, path="/v1/chat/completions"):
    conn = http.client.HTTPConnection("127.0.0.1", provider.port, timeout=10)
    conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
    resp = conn.getresponse()
    return resp, resp.read()  # http.client undoes the chunked transfer encoding


def sse_events(raw: bytes):
    """Data payloads of an SSE stream, by the standard's line rules (LF, CR LF or CR; comments)."""
    text = raw.decode()
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    events, data = [], []
    for line in lines:
        if line == "":
            if data:
                events.append("\n".join(data))
                data = []
        elif line.startswith(":"):
            continue
        elif line.startswith("data:"):
            data.append(line[5:].removeprefix(" "))
        else:
            raise AssertionError(f"unexpected SSE line {line!r}")
    assert not data, "stream ended inside an event"
    return events


def assemble(events):
    """The assistant message a client rebuilds from the chunks."""
    assert events[-1] == "[DONE]"
    chunks = [json.loads(e) for e in events[:-1]]
    text, calls, finish, usage = "", {}, None, None
    for c in chunks:
        assert c["object"] == "chat.completion.chunk"
        if not c["choices"]:
            usage = c["usage"]
            continue
        choice = c["choices"][0]
        delta = choice["delta"]
        text += delta.get("content") or ""
        for tc in delta.get("tool_calls", []):
            slot = calls.setdefault(tc["index"], {"id": None, "name": "", "arguments": ""})
            if "id" in tc:
                assert slot["id"] is None, "a tool call id is sent once"
                slot["id"] = tc["id"]
            fn = tc.get("function", {})
            slot["name"] += fn.get("name", "")
            slot["arguments"] += fn.get("arguments", "")
        finish = choice["finish_reason"] or finish
    assert chunks[0]["choices"][0]["delta"].get("role") == "assistant"
    return text, list(calls.values()), finish, usage, chunks


@pytest.mark.parametrize("crlf", [False, True])
def test_stream_is_framed_like_provider_traffic(crlf):
    with ScriptedProvider(crlf=crlf) as provider:
        body = {"model": "m", "stream": True, "stream_options": {"include_usage": True}, "tools": TOOLS,
                "messages": [{"role": "user", "content": "fix the bug"}]}
        resp, raw = post(provider, body)
    assert resp.status == 200
    assert resp.getheader("Content-Type").startswith("text/event-stream")
    assert resp.getheader("Transfer-Encoding") == "chunked"
    assert (b"\r\n\r\n" in raw) == crlf and raw.startswith(b": keep-alive") == crlf
    text, calls, finish, usage, chunks = assemble(sse_events(raw))
    assert text == scripted_provider.SCRIPT[0][0]
    assert finish == "tool_calls"
    assert usage["total_tokens"] == usage["prompt_tokens"] + usage["completion_tokens"]
    (call,) = calls
    assert call["name"] == "bash" and call["id"].startswith("call_")
    assert json.loads(call["arguments"]) == {"command": scripted_provider.TEST_COMMAND}
    pieces = [tc["function"]["arguments"] for c in chunks if c["choices"]
              for tc in c["choices"][0]["delta"].get("tool_calls", [])]
    assert len([p for p in pieces if p]) > 1, "arguments arrive split across chunks"
    assert provider.requests == [body]


def test_without_usage_option_no_usage_chunk_and_whole_answers_work():
    with ScriptedProvider() as provider:
        _, raw = post(provider, {"model": "m", "stream": True, "tools": TOOLS, "messages": []})
        assert assemble(sse_events(raw))[3] is None
        resp, raw = post(provider, {"model": "m", "tools": TOOLS, "messages": []})
        whole = json.loads(raw)
        assert resp.getheader("Content-Type") == "application/json"
        assert whole["object"] == "chat.completion"
        assert whole["choices"][0]["message"]["tool_calls"][0]["function"]["name"] == "bash"
        resp, raw = post(provider, {"model": "m", "messages": []}, path="/v1/embeddings")
        assert resp.status == 404 and "unknown path" in json.loads(raw)["error"]["message"]
        resp, raw = post(provider, {"model": "m", "stream": True, "messages": []})
        assert assemble(sse_events(raw))[:3] == ("{}", [], "stop")


def run_tool(workspace: pathlib.Path, name, args):
    if name == "bash":
        p = subprocess.run(args["command"], shell=True, cwd=workspace, capture_output=True, text=True, timeout=60)
        return p.stdout + p.stderr + f"\n[exit {p.returncode}]", p.returncode
    path = workspace / args["file_path"]
    if name == "read":
        return path.read_text(), 0
    if name == "edit":
        text = path.read_text()
        assert text.count(args["old_string"]) == 1
        path.write_text(text.replace(args["old_string"], args["new_string"]))
        return "edited", 0
    raise AssertionError(name)


def test_the_script_fixes_the_sample_project(tmp_path):
    workspace = tmp_path / "project"
    shutil.copytree(ROOT / "examples" / "sample_project", workspace)
    messages = [{"role": "user", "content": "Fix the bug in this project and run its tests."}]
    exits = []
    with ScriptedProvider() as provider:
        for _ in range(10):
            _, raw = post(provider, {"model": "m", "stream": True, "tools": TOOLS, "messages": messages})
            text, calls, finish, _, _ = assemble(sse_events(raw))
            messages.append({"role": "assistant", "content": text,
                             "tool_calls": [{"id": c["id"], "type": "function",
                                             "function": {"name": c["name"], "arguments": c["arguments"]}}
                                            for c in calls]})
            if finish == "stop":
                break
            for c in calls:
                output, code = run_tool(workspace, c["name"], json.loads(c["arguments"]))
                if c["name"] == "bash":
                    exits.append(code)
                messages.append({"role": "tool", "tool_call_id": c["id"], "content": output})
    assert finish == "stop" and "All tests" in text
    assert exits[0] != 0 and exits[-1] == 0  # failing before the fix, passing after
    assert "return a + b" in (workspace / "calc.py").read_text()
    assert "return a - b" in (ROOT / "examples" / "sample_project" / "calc.py").read_text()


def test_program_mode_prints_its_port_and_stops_when_stdin_closes():
    proc = subprocess.Popen([sys.executable, str(ROOT / "examples" / "scripted_provider.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().split()
        assert line[0] == "LISTENING" and int(line[1]) > 0
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
    finally:
        proc.kill()


@pytest.mark.timeout(120)
def test_the_quickstart_prints_only_what_it_means_to_show():
    env = {k: v for k, v in __import__("os").environ.items() if k not in ("OPENAI_API_KEY", "RUST_LOG")}
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], capture_output=True, text=True,
                         timeout=100, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    # No warnings, no tracebacks: the offline provider answers every call the run makes, and a client
    # that hangs up is no error of the provider's.
    assert out.stderr == ""
    assert "WARN" not in out.stdout and "Traceback" not in out.stdout
    assert out.stdout.splitlines()[-1] == "tests after the run: pass"
