"""MCP servers of a live Session: added from parameters or a dict, used by the next run, removed, and
listed — against servers built with the official MCP SDK (stdio, streamable HTTP and plain HTTP on
loopback) and a loopback model."""
import os
import pathlib
import subprocess
import sys

import pytest

import zelvor_code as z
from scripted_model import agent, provider  # noqa: F401 (fixtures)
from scripted_model import InBackground, offered_tools, play, tool_results, turn_requests, wait_for

SDK_SERVER = str(pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "mcp" / "sdk_server.py")
SDK_TOOLS = {"add", "ask", "big", "chatty", "crash", "echo", "fail", "media", "slow", "whoami"}


@pytest.fixture()
def session(agent, tmp_path):
    options = z.SessionOptions()
    options.confirmation_policy = z.ConfirmationPolicy(enabled=False)
    return agent.session(str(tmp_path), options, planning_mode="disabled")


# The SDK's 1.x line lives in a venv of its own, made by scripts/setup.
MCP1_PYTHON = pathlib.Path(os.environ.get("ZELVOR_MCP1_VENV", pathlib.Path.home() / ".cache" / "zelvor-code" / "mcp1-venv"),
                           "bin", "python")


class HttpServer:
    """sdk_server.py in one of its HTTP modes on 127.0.0.1; it stops when its stdin closes."""

    def __init__(self, mode, python=sys.executable):
        self.proc = subprocess.Popen([str(python), SDK_SERVER, mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "LISTENING", line
        self.base = f"http://127.0.0.1:{line[1]}"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def streamable_server():
    server = HttpServer("streamable-http")
    yield server
    server.close()


@pytest.fixture(scope="module")
def message_server():
    server = HttpServer("message-http")
    yield server
    server.close()


def mcp_tools(session, server):
    prefix = f"mcp__{server}__"
    return {name[len(prefix):] for name in session.tool_names() if name.startswith(prefix)}


# The prompts name MCP tools: a run offers them to the model only when the conversation asks for them.
def test_added_server_serves_the_next_run_and_leaves_with_its_removal(session, provider, monkeypatch):
    assert session.mcp_status() == {}
    assert session.add_mcp_server("fx", command=sys.executable, args=[SDK_SERVER, "stdio"]) == len(SDK_TOOLS)
    assert mcp_tools(session, "fx") == SDK_TOOLS

    play(monkeypatch, provider, ("Echoing.", ("mcp__fx__echo", {"text": "through the server"})), ("Done.", None))
    result = session.send("echo something with the mcp tools")
    assert result.text == "Done."
    first, second = turn_requests(provider)
    assert "mcp__fx__echo" in offered_tools(first)
    assert tool_results(second) == ["through the server"]
    assert session.mcp_status() == {"fx": {"connected": True, "tool_count": len(SDK_TOOLS), "error": None}}

    assert session.remove_mcp_server("fx") is None
    assert mcp_tools(session, "fx") == set()
    assert not any(d["name"].startswith("mcp__") for d in session.tool_definitions())
    status = session.mcp_status()
    assert status == {"fx": {"connected": False, "tool_count": 0, "error": None}}
    assert list(status["fx"]) == ["connected", "tool_count", "error"]

    play(monkeypatch, provider, ("Nothing to do.", None))
    session.send("and once more with the mcp tools?")
    assert not any(name.startswith("mcp__") for name in offered_tools(turn_requests(provider)[0]))


def test_a_server_added_during_a_run_serves_only_later_runs(agent, tmp_path, provider, monkeypatch):
    options = z.SessionOptions()
    options.confirmation_policy = z.ConfirmationPolicy(enabled=True)
    s = agent.session(str(tmp_path), options, planning_mode="disabled")
    play(monkeypatch, provider, ("Listing.", ("bash", {"command": "echo listed"})), ("Done.", None))
    run = InBackground(lambda: s.send("list it, with the mcp tools if there are any"))
    [pending] = wait_for(s.pending_confirmations, run)  # the run waits here, holding its tool list
    assert s.add_mcp_server("late", command=sys.executable, args=[SDK_SERVER, "stdio"]) == len(SDK_TOOLS)
    assert s.confirm_tool_use(pending["tool_id"], True) is True
    assert run.result().text == "Done."
    assert all(not any(n.startswith("mcp__") for n in offered_tools(r)) for r in turn_requests(provider))

    play(monkeypatch, provider, ("Done.", None))
    s.send("now with the mcp tools", history=[])
    assert {f"mcp__late__{t}" for t in SDK_TOOLS} <= set(offered_tools(turn_requests(provider)[0]))


@pytest.mark.parametrize("add", [
    lambda s, st, msg: s.add_mcp_server("remote", "streamable-http", url=st.base + "/mcp"),
    lambda s, st, msg: s.add_mcp_server("remote", transport="streamable_http", url=st.base + "/mcp",
                                        command="ignored", headers={"x-test": "1"}),
    lambda s, st, msg: s.add_mcp_server_config({"name": "remote", "transport": "streamableHttp",
                                                "url": st.base + "/mcp"}),
    lambda s, st, msg: s.add_mcp({"name": "remote", "transport": {"type": "streamableHttp", "url": st.base + "/mcp"},
                                  "timeoutMs": 2000}),
    lambda s, st, msg: s.add_mcp_server("remote", "http", url=msg.base),
    lambda s, st, msg: s.add_mcp({"name": "remote", "transport": "http", "url": msg.base}),
], ids=["streamable-http", "streamable_http-ignoring-command", "config-camel", "config-object-type", "http",
        "config-http"])
def test_http_transports(session, streamable_server, message_server, add):
    assert add(session, streamable_server, message_server) == len(SDK_TOOLS)
    added = session.tool("mcp__remote__add", {"a": 2, "b": 3})
    assert (added.exit_code, added.output) == (0, "5")
    session.remove_mcp("remote")
    assert session.mcps() == {"remote": {"connected": False, "tool_count": 0, "error": None}}


@pytest.fixture(scope="module")
def sse_server():
    server = HttpServer("sse")
    yield server
    server.close()


# Every transport against the SDK's own servers, the SDK's SSE transport among them (it announces where
# to post on its event stream and answers there), with a result far past the old 8 MiB event bound.
@pytest.mark.parametrize("add", [
    lambda s, servers: s.add_mcp_server("big", command=sys.executable, args=[SDK_SERVER, "stdio"]),
    lambda s, servers: s.add_mcp_server("big", "streamable-http", url=servers["streamable"].base + "/mcp"),
    lambda s, servers: s.add_mcp_server("big", "http", url=servers["message"].base),
    lambda s, servers: s.add_mcp_server("big", "http", url=servers["sse"].base),
], ids=["stdio", "streamable-http", "http-json", "http-sse"])
def test_a_nine_megabyte_result_arrives_whole_on_every_transport(session, streamable_server, message_server,
                                                                   sse_server, add):
    servers = {"streamable": streamable_server, "message": message_server, "sse": sse_server}
    assert add(session, servers) == len(SDK_TOOLS)
    size = 9 * 1000 * 1000
    result = session.tool("mcp__big__big", {"size": size})
    assert result.exit_code == 0, result.output[:300]
    # All of it arrived; the tool output keeps its head and files the whole as an artifact.
    assert result.output.startswith("x" * 1000) and f" of {size} bytes. Full output artifact: " in result.output
    echoed = session.tool("mcp__big__echo", {"text": "still there"})
    assert (echoed.exit_code, echoed.output) == (0, "still there")
    session.remove_mcp("big")


# The same against servers of the SDK's 1.x line (FastMCP), on each of its transports. (The fixture's
# message-http mode is a streamable app standing in for the plain "/message" convention; the 1.x line
# insists on an Accept header that convention never sent, so it is left out here.)
@pytest.mark.skipif(not MCP1_PYTHON.exists(), reason="no MCP 1.x venv: run scripts/setup")
@pytest.mark.parametrize("kind", ["stdio", "streamable-http", "http-sse"])
def test_servers_of_the_sdks_first_line_on_every_transport(session, kind):
    server = None
    try:
        if kind == "stdio":
            added = session.add_mcp_server("old", command=str(MCP1_PYTHON), args=[SDK_SERVER, "stdio"])
        else:
            mode = {"streamable-http": "streamable-http", "http-sse": "sse"}[kind]
            server = HttpServer(mode, MCP1_PYTHON)
            url = server.base + "/mcp" if kind == "streamable-http" else server.base
            added = session.add_mcp_server("old", "streamable-http" if kind == "streamable-http" else "http", url=url)
        assert added == len(SDK_TOOLS)
        assert session.tool("mcp__old__add", {"a": 40, "b": 2}).output == "42"
        size = 9 * 1000 * 1000
        result = session.tool("mcp__old__big", {"size": size})
        assert result.exit_code == 0, result.output[:300]
        assert f" of {size} bytes. Full output artifact: " in result.output
        failed = session.tool("mcp__old__fail", {"message": "boom"})
        assert failed.exit_code != 0 and "boom" in failed.output
        session.remove_mcp("old")
    finally:
        if server is not None:
            server.close()


# The server's own requests (the SDK numbers them 0, 1, 2, ... like the client's calls) are answered and
# never taken for the call's reply; content kinds the client does not show keep the call's text.
@pytest.mark.parametrize("python", [sys.executable, MCP1_PYTHON], ids=["sdk2", "sdk1"])
def test_server_requests_and_unknown_content_over_stdio(session, python):
    if not pathlib.Path(python).exists():
        pytest.skip("no MCP 1.x venv: run scripts/setup")
    session.add_mcp_server("peer", command=str(python), args=[SDK_SERVER, "stdio"])
    pinged = session.tool("mcp__peer__ask", {"kind": "ping", "count": 12})
    assert (pinged.exit_code, pinged.output) == (0, "ok (12)")
    refused = session.tool("mcp__peer__ask", {"kind": "sampling", "count": 1})
    assert refused.output == "error: Method not found (1)"
    media = session.tool("mcp__peer__media", {})
    assert (media.exit_code, media.output) == (
        0, "before\n[audio: audio/wav]\n[resource_link: file:///srv/report.pdf]\nafter")
    session.remove_mcp("peer")


def test_removal_spares_a_server_whose_name_extends_the_removed_one(session):
    for name in ("a", "a__b"):
        session.add_mcp_server(name, command=sys.executable, args=[SDK_SERVER, "stdio"])
    session.remove_mcp_server("a")
    assert [n for n in session.tool_names() if n.startswith("mcp__a__") and not n.startswith("mcp__a__b__")] == []
    assert mcp_tools(session, "a__b") == SDK_TOOLS
    assert session.tool("mcp__a__b__echo", {"text": "kept"}).output == "kept"
    assert session.mcp_status()["a__b"] == {"connected": True, "tool_count": len(SDK_TOOLS), "error": None}
    # Unknown names and repeated removals change nothing.
    assert session.remove_mcp_server("never-added") is None
    assert session.remove_mcp("a") is None
    assert set(session.mcp_status()) == {"a", "a__b"}


def test_a_failed_connection_raises_and_stays_listed_with_its_error(session):
    with pytest.raises(RuntimeError, match=r"^add_mcp_server failed: Tool error: broken: Failed to connect MCP server: ") as raised:
        session.add_mcp_server("broken", command="/nonexistent/mcp-server")
    # The error says why, as the operating system put it.
    why = "Failed to spawn MCP server: /nonexistent/mcp-server []: No such file or directory (os error 2)"
    assert str(raised.value).endswith(why)
    status = session.mcps()["broken"]
    assert list(status) == ["connected", "tool_count", "error"]
    assert status["connected"] is False and status["tool_count"] == 0
    assert status["error"] == why
    assert mcp_tools(session, "broken") == set()
    disabled = {"name": "off", "transport": "stdio", "command": sys.executable, "args": [SDK_SERVER, "stdio"],
                "enabled": False}
    with pytest.raises(RuntimeError, match="^add_mcp_server failed: Tool error: off: Failed to connect MCP server: "
                                           "MCP server is disabled: off$"):
        session.add_mcp_server_config(disabled)


@pytest.mark.parametrize("kind, path", [("streamable-http", "/mcp"), ("http", "")])
def test_an_unreachable_server_names_the_address_and_the_cause(session, kind, path):
    url = "http://127.0.0.1:1" + path
    post = "Streamable HTTP POST to " if kind == "streamable-http" else "HTTP request to "
    with pytest.raises(RuntimeError) as raised:
        session.add_mcp_server("far", kind, url=url)
    text = str(raised.value)
    assert post + (url if kind == "streamable-http" else url + "/message") + " failed: " in text, text
    assert "onnect" in text.split(" failed: ", 1)[1], text  # the HTTP client's own words: could not connect


# The two ways of giving a time-out round differently: parameters round down, dicts round up. A call
# that takes 1.4 s fails under 1500 ms given as a parameter (1 s) and succeeds from a dict (2 s). The
# server runs already, so connecting stays well inside either limit.
@pytest.mark.parametrize("add, survives", [
    (lambda s, url: s.add_mcp_server("t", "streamable-http", url=url, timeout_ms=1500), False),
    (lambda s, url: s.add_mcp_server_config({"name": "t", "transport": "streamable-http", "url": url,
                                             "timeout_ms": 1500}), True),
    (lambda s, url: s.add_mcp({"name": "t", "transport": "streamable-http", "url": url, "timeout_ms": 30000,
                               "toolTimeoutSecs": 1}), False),
], ids=["parameter-floor", "dict-ceiling", "explicit-secs-win"])
def test_timeout_rounding(session, streamable_server, add, survives):
    add(session, streamable_server.base + "/mcp")
    slow = session.tool("mcp__t__slow", {"seconds": 1.4})
    assert (slow.exit_code == 0) is survives, slow.output
    if not survives:
        assert slow.output.startswith("MCP tool error: MCP request timed out after 1s"), slow.output


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.add_mcp_server("x", "ftp"), RuntimeError,
     "^Unknown transport 'ftp'. Use 'stdio', 'http', or 'streamable-http'$"),
    (lambda s: s.add_mcp_server("x", "Stdio", command="c"), RuntimeError, "^Unknown transport 'Stdio'"),
    (lambda s: s.add_mcp_server("x"), RuntimeError, "^'command' is required for stdio transport$"),
    (lambda s: s.add_mcp_server("x", "http", command="c"), RuntimeError, "^'url' is required for http transport$"),
    (lambda s: s.add_mcp_server("x", "streamable_http"), RuntimeError,
     "^'url' is required for streamable-http transport$"),
    (lambda s: s.add_mcp_server(1), TypeError, "^argument 'name': 'int' object cannot be converted to 'PyString'$"),
    (lambda s: s.add_mcp_server("x", None, command="c"), TypeError, "^argument 'transport': "),
    (lambda s: s.add_mcp_server("x", command="c", args="-v"), TypeError,
     "^argument 'args': Can't extract `str` to `Vec`$"),
    (lambda s: s.add_mcp_server("x", "http", url="u", headers=["a"]), TypeError,
     "^argument 'headers': 'list' object cannot be converted to 'PyDict'$"),
    (lambda s: s.add_mcp_server("x", command="c", env={"A": 1}), TypeError,
     "^argument 'env': 'int' object cannot be converted to 'PyString'$"),
    (lambda s: s.add_mcp_server("x", command="c", timeout_ms=-1), OverflowError, None),
    (lambda s: s.add_mcp_server("x", bogus=1), TypeError,
     r"^Session.add_mcp_server\(\) got an unexpected keyword argument 'bogus'$"),
    (lambda s: s.add_mcp([("name", "x")]), TypeError, "^argument 'config': 'list' object cannot be converted to 'PyDict'$"),
    (lambda s: s.add_mcp_server_config({"name": "x", "transport": "stdio", "command": "c", "timeout_ms": -5}),
     ValueError, "^timeout_ms must be an integer$"),
    (lambda s: s.add_mcp({"name": "x", "transport": "stdio", "command": "c", "timeout_ms": 1.5}),
     ValueError, "^timeout_ms must be an integer$"),
    (lambda s: s.add_mcp({"name": "x", "transport": "stdio", "command": "c", "timeout_ms": "30"}),
     ValueError, "^timeout_ms must be an integer$"),
    (lambda s: s.add_mcp({"name": "x", "transport": "stdio", "command": "c", "toolTimeoutMs": True}),
     ValueError, "^toolTimeoutMs must be an integer$"),
    (lambda s: s.add_mcp({"name": "x", "transport": "stdio", "command": "c", "env": {1, 2}}),
     TypeError, "is not JSON serializable"),
    (lambda s: s.add_mcp({"name": "x", "transport": "stdio", "command": "c", "extra": float("nan")}),
     ValueError, "^Invalid MCP server config: "),
    (lambda s: s.add_mcp({"name": "x"}), ValueError, "^Invalid MCP server config: missing field `transport`$"),
    (lambda s: s.add_mcp({"name": "x", "transport": 5}), ValueError,
     "^Invalid MCP server config: transport must be a string or object$"),
    (lambda s: s.remove_mcp_server(1), TypeError, "^argument 'name': "),
    (lambda s: s.remove_mcp(), TypeError, r"^Session.remove_mcp\(\) missing 1 required positional argument: 'name'$"),
])
def test_argument_errors(session, call, exc, message):
    with pytest.raises(exc, match=message):
        call(session)
    assert session.mcp_status() == {}  # refused before anything reached the session


def test_signatures():
    assert z.Session.add_mcp_server.__text_signature__ == (
        '($self, name, transport="stdio", command=None, args=None, url=None, headers=None, env=None, '
        'timeout_ms=None)')
    for name in ("add_mcp_server_config", "add_mcp"):
        assert getattr(z.Session, name).__text_signature__ == "($self, config)"
    for name in ("remove_mcp_server", "remove_mcp"):
        assert getattr(z.Session, name).__text_signature__ == "($self, name)"
    assert z.Session.add_mcp_server_config.__doc__.splitlines()[0] == "Add an MCP server with an object config."
    assert z.Session.remove_mcp_server.__doc__.splitlines()[0] == "Remove an MCP server from this session."
