#!/usr/bin/env python3
"""Quickstart: let the agent fix a bug in a small sample project and run its tests.

    python3 examples/quickstart.py

With OPENAI_API_KEY set it talks to that provider (model from ZELVOR_MODEL, default openai/gpt-4o;
OPENAI_BASE_URL for another OpenAI-compatible endpoint). Without a key it starts the scripted local
provider beside this file, so the whole loop runs offline. The sample project is copied to a
temporary directory first; the copy is removed at the end.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import zelvor_code  # noqa: E402
from scripted_provider import TEST_COMMAND, ScriptedProvider  # noqa: E402

PROMPT = ("The tests of this project fail. Run them with `" + TEST_COMMAND + "`, find and fix the bug, "
          "then run the tests again to confirm.")


def acl_config(provider: str, model: str, api_key_expr: str, base_url: str | None) -> str:
    base = f"\n  base_url = {json.dumps(base_url)}" if base_url else ""
    return (f'default_model = {json.dumps(provider + "/" + model)}\n'
            f'providers {json.dumps(provider)} {{\n  apiKey = {api_key_expr}{base}\n'
            f'  models {json.dumps(model)} {{ }}\n}}\n')


def agent_config(provider: ScriptedProvider | None) -> str:
    """The scripted local provider's configuration when it runs, else the one the environment names."""
    if provider is not None:
        return acl_config("openai", "scripted", '"offline-no-key"', provider.base_url)
    name, _, model = os.environ.get("ZELVOR_MODEL", "openai/gpt-4o").partition("/")
    return acl_config(name, model, 'env("OPENAI_API_KEY")', os.environ.get("OPENAI_BASE_URL"))


def show(event) -> None:
    kind = event.event_type
    if kind == zelvor_code.EventType.TEXT_DELTA:
        print(event.text, end="", flush=True)
    elif kind == zelvor_code.EventType.TOOL_START:
        print(f"\n[tool] {event.tool_name} ...", flush=True)
    elif kind == zelvor_code.EventType.TOOL_END:
        first = (event.tool_output or "").strip().splitlines()[:1]
        print(f"[tool] {event.tool_name} exit={event.exit_code} {first[0] if first else ''}", flush=True)
    elif kind == zelvor_code.EventType.ERROR:
        print(f"\n[error] {event.error}", flush=True)
    elif kind == zelvor_code.EventType.END:
        print(f"\n\n[done] {event.total_tokens} tokens", flush=True)


def main() -> int:
    if not hasattr(zelvor_code, "Session"):
        print("zelvor_code.Session is not part of this build of the module yet.", file=sys.stderr)
        return 2
    offline = not os.environ.get("OPENAI_API_KEY")
    provider = ScriptedProvider().start() if offline else None
    try:
        if provider is not None:
            print(f"No OPENAI_API_KEY set: using the scripted local provider at {provider.base_url}\n")
        config = agent_config(provider)
        with tempfile.TemporaryDirectory(prefix="zelvor-quickstart-") as tmp:
            workspace = pathlib.Path(tmp) / "sample_project"
            shutil.copytree(HERE / "sample_project", workspace)
            agent = zelvor_code.Agent.create(config)
            # The agent works on a throw-away copy, so its tools run without asking: a confirmation
            # policy that is switched off approves every call (with no policy at all, every call is refused).
            options = zelvor_code.SessionOptions()
            options.confirmation_policy = zelvor_code.ConfirmationPolicy(enabled=False)
            session = agent.session(str(workspace), options)
            for event in session.stream(PROMPT):
                show(event)
            check = subprocess.run(TEST_COMMAND, shell=True, cwd=workspace, capture_output=True, text=True)
            print("tests after the run:", "pass" if check.returncode == 0 else "FAIL")
            return 0 if check.returncode == 0 else 1
    finally:
        if provider is not None:
            provider.stop()


if __name__ == "__main__":
    sys.exit(main())
