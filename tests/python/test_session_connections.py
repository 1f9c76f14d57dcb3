"""Sends through one session over kept-alive and closed provider connections."""

import sys
from pathlib import Path

import pytest

import zelvor_code as z

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))

from fake_provider import FakeProvider, openai_sse, sse_response  # noqa: E402


@pytest.fixture
def provider():
    with FakeProvider() as fp:
        yield fp


def answer(text, **options):
    return sse_response(openai_sse({"role": "assistant", "content": ""}, text), **options)


def test_each_send_is_answered_whether_the_provider_keeps_or_closes_the_connection(provider, tmp_path):
    agent = z.Agent.create('default_model = "openai/fake-model"\nproviders "openai" {\n  apiKey = "k"\n'
                           f'  base_url = "http://127.0.0.1:{provider.port}/v1"\n  models "fake-model" {{ }}\n}}\n')
    session = agent.session(str(tmp_path), planning_mode="disabled")
    # Kept open, then closed by the provider right after its answer, then a fresh connection kept
    # open, and closed once more while the session is idle.
    steps = [("one", {}), ("two", {"keep_alive": False}), ("three", {}), ("four", {})]
    for i, (text, options) in enumerate(steps):
        provider.enqueue(answer(text, **options))
        if i == 3:
            provider.drop_connections()
        assert session.send("hi", history=[]).text == text
    assert len(provider.requests) == len(steps)
