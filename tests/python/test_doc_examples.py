"""Every example a user reads runs: the code blocks of the README and docs/, the examples in the
module's docstrings, and the example programs, against the scripted local provider."""
import inspect
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import zelvor_code as z
from zelvor_code import _native

from scripted_model import EXAMPLES, play, provider  # noqa: F401 (fixtures)

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
HARNESS = ROOT / "tests" / "fixtures" / "ahp" / "harness.py"


def markdown_blocks():
    out = []
    for path in DOCS:
        for i, block in enumerate(re.findall(r"^```python\n(.*?)^```$", path.read_text(), re.S | re.M)):
            out.append(pytest.param(block, id=f"{path.name}-{i}"))
    return out


def docstring_examples():
    """(where, code) of each "Example:" block: the indented lines after it."""
    found = {}

    def look(obj, where):
        doc = obj.__doc__ if isinstance(getattr(obj, "__doc__", None), str) else ""
        lines = doc.splitlines()
        for i, line in enumerate(lines):
            if line.strip() not in ("Example:", "Example::"):
                continue
            block = []
            for following in lines[i + 1:]:
                if following.strip() and not following.startswith(" "):
                    break
                block.append(following)
            found[where] = textwrap.dedent("\n".join(block)).strip() + "\n"
        if isinstance(obj, type):
            for name, member in vars(obj).items():
                if not name.startswith("__"):
                    look(member, f"{where}.{name}")

    for name in _native.__all__:
        look(getattr(_native, name), name)
    return [pytest.param(code, id=where) for where, code in sorted(found.items())]


def test_the_docs_hold_examples():
    assert len(markdown_blocks()) >= 2 and len(docstring_examples()) >= 5


def answer_plainly(monkeypatch, provider):  # noqa: F811
    play(monkeypatch, provider, ("Done.", None))


@pytest.mark.parametrize("code", markdown_blocks())
def test_a_readme_or_docs_block_runs(code, provider, monkeypatch, tmp_path):  # noqa: F811
    answer_plainly(monkeypatch, provider)
    script = tmp_path / "example.py"
    script.write_text(code)
    env = {**os.environ, "OPENAI_API_KEY": "offline-no-key", "OPENAI_BASE_URL": provider.base_url}
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("code", docstring_examples())
def test_a_docstring_example_runs(code, provider, monkeypatch, tmp_path):  # noqa: F811
    answer_plainly(monkeypatch, provider)
    monkeypatch.chdir(tmp_path)
    shutil.copy(HARNESS, tmp_path / "harness.py")
    agent = z.Agent.create(f'default_model = "openai/scripted"\nproviders "openai" {{\n  apiKey = "k-offline"\n'
                           f'  base_url = {json.dumps(provider.base_url)}\n  models "scripted" {{ }}\n}}\n')
    namespace = {name: getattr(z, name) for name in z.__all__} if hasattr(z, "__all__") else dict(vars(z))
    namespace.update(agent=agent, session=agent.session(str(tmp_path)))
    exec(compile(code, "<example>", "exec"), namespace)


def test_the_external_workers_example_fixes_the_sample_project():
    done = subprocess.run([sys.executable, str(EXAMPLES / "external_workers.py")], capture_output=True, text=True,
                          env={k: v for k, v in os.environ.items() if k != "OPENAI_API_KEY"}, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "tool calls answered by the workers" in done.stdout
    assert done.stdout.rstrip().endswith("tests after the run: pass")


def test_docstring_examples_are_found_where_expected():
    wheres = {p.id for p in docstring_examples()}
    assert {"Agent.resume_session", "Session.complete_external_task", "EventType"} <= wheres
    assert inspect.isclass(z.Agent)
