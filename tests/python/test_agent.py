import pytest

import zelvor_code
from zelvor_code import _native

T = _native._testing

CONFIG = """
default_model = "openai/gpt-4o"
providers "openai" {
  apiKey = env("ZELVOR_TEST_AGENT_KEY")
  models "gpt-4o" { }
}
"""


@pytest.fixture
def key(monkeypatch):
    monkeypatch.setenv("ZELVOR_TEST_AGENT_KEY", "sk-test")


def test_create_from_inline_acl_and_from_a_file(key, tmp_path):
    agent = zelvor_code.Agent.create(CONFIG)
    assert repr(agent) == "Agent(...)"
    assert agent.refresh_mcp_tools() is None  # no global MCP servers: nothing to do
    path = tmp_path / "agent.acl"
    path.write_text(CONFIG)
    assert isinstance(zelvor_code.Agent.create(config_source=str(path)), zelvor_code.Agent)


@pytest.mark.parametrize("source, exc, message", [
    (1, TypeError, "argument 'config_source': 'int' object cannot be converted to 'PyString'"),
    (None, TypeError, "argument 'config_source': 'NoneType' object cannot be converted to 'PyString'"),
    ('default_model = "openai/gpt-4o"', RuntimeError,
     "Failed to create agent: default_model must be set in 'provider/model' format with a valid API key"),
    (CONFIG, RuntimeError,  # the variable holding the key is not set
     "Failed to create agent: default_model must be set in 'provider/model' format with a valid API key"),
    ("agent.json", RuntimeError, "Failed to create agent: Config error: JSON config files are not supported"),
])
def test_create_errors(source, exc, message, monkeypatch):
    monkeypatch.delenv("ZELVOR_TEST_AGENT_KEY", raising=False)
    with pytest.raises(exc) as info:
        zelvor_code.Agent.create(source)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("call, message", [
    (lambda: zelvor_code.Agent.create(), "create() missing 1 required positional argument: 'config_source'"),
    (lambda: zelvor_code.Agent.create(CONFIG, 1), "create() takes 1 positional argument but 2 were given"),
    (lambda: zelvor_code.Agent.create(source=CONFIG), "create() got an unexpected keyword argument 'source'"),
    (lambda: zelvor_code.Agent(), "No constructor defined for Agent"),
])
def test_call_shape_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_agent_documentation():
    assert zelvor_code.Agent.__doc__ == "AI coding agent. Create with `Agent.create()`, then call `agent.session()`."
    assert zelvor_code.Agent.create.__text_signature__ == "(config_source)"
    assert zelvor_code.Agent.create.__doc__.startswith("Create an Agent from a config file path or inline config")
    assert "JSON config is not supported." in zelvor_code.Agent.create.__doc__
    assert zelvor_code.Agent.refresh_mcp_tools.__text_signature__ == "($self)"
    assert "Existing sessions are unaffected." in zelvor_code.Agent.refresh_mcp_tools.__doc__


def test_create_from_a_hook_makes_the_agent(key):
    # A hook handler runs on one of the runtime's own threads; creating an agent there hands its wait
    # to a thread of its own.
    made = []

    def handler(event):
        made.append(zelvor_code.Agent.create(CONFIG))

    T.fire_hook(handler)
    assert [type(a) for a in made] == [zelvor_code.Agent]
