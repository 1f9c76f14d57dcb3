"""The installed package is typed: the stubs agree with the module (stubtest finds nothing), and user code
that imports from `zelvor_code` is checked against them under `mypy --strict`."""

import subprocess
import sys
import textwrap

import pytest

GOOD = """
    import asyncio
    import pathlib
    from zelvor_code import (Agent, AgentEvent, ConfirmationPolicy, EventType, FileSessionStore, SessionOptions,
                             SessionQueueConfig)

    def main() -> None:
        agent = Agent.create(pathlib.Path("agent.acl"))
        options = SessionOptions()
        options.skill_dirs = [pathlib.Path("skills"), "more-skills"]
        options.session_store = FileSessionStore(pathlib.Path("sessions"))
        agent.session(pathlib.Path("/tmp"), skill_dirs=[pathlib.Path("skills")]).read_file(pathlib.Path("a.txt"))
        options.confirmation_policy = ConfirmationPolicy(enabled=False)
        options.queue_config = SessionQueueConfig()
        session = agent.session("/tmp", options, planning_mode="disabled")
        print(session.send("hello").text.upper())
        for event in session.stream("go"):
            if event.event_type == EventType.END:
                break
        session.register_command("hi", "greets", lambda args, ctx: "hi " + args)

    async def collect() -> list[AgentEvent]:
        session = Agent.create("agent.acl").session("/tmp")
        return [event async for event in session.stream("go")]

    asyncio.run(collect())
"""

# Each is wrong in one place; mypy must name the error code shown.
BAD = {
    "a wrong argument type": ("from zelvor_code import Agent\nAgent.create(42)\n", "arg-type"),
    "a number for a path": ("from zelvor_code import Agent\nAgent.create('a').session(42)\n", "arg-type"),
    "a name the package does not have": ("from zelvor_code import Agnet\n", "attr-defined"),
    "a wrong option value": ("import zelvor_code as z\no = z.SessionOptions()\no.max_tool_rounds = 'many'\n",
                             "assignment"),
    "a result used as something else": ("from zelvor_code import Agent\n"
                                        "n: int = Agent.create('a').session('/tmp').send('x').text\n", "assignment"),
}


def mypy(tmp_path, code):
    path = tmp_path / "user.py"
    path.write_text(textwrap.dedent(code))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"),
                           str(path)], capture_output=True, text=True, cwd=tmp_path, timeout=300)


@pytest.mark.timeout(300)
def test_user_code_checks_clean_against_the_package(tmp_path):
    out = mypy(tmp_path, GOOD)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.timeout(300)
@pytest.mark.parametrize("code, error", BAD.values(), ids=list(BAD))
def test_mypy_catches_wrong_use_of_the_package(tmp_path, code, error):
    out = mypy(tmp_path, code)
    assert out.returncode == 1 and f"[{error}]" in out.stdout, out.stdout + out.stderr


@pytest.mark.timeout(300)
def test_stubs_agree_with_the_module(tmp_path):
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "zelvor_code"], capture_output=True, text=True,
                         cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
