"""A run with the security provider on, whose answer and tool output carry sensitive values: no raw
value reaches the streamed deltas, the history, the saved session files or the recorded run events."""
import json

import zelvor_code as z

from scripted_model import agent, play, provider  # noqa: F401 (fixtures)
import scripted_provider

KEY = "sk-abcdefghijklmnopqrstuvwx1234"
TOKEN = "ghp_0123456789abcdefghijklmnopqrstuvwxyz"
SSN = "123-45-6789"
ANSWER = f"The file holds the key {KEY} and the number {SSN}; both stay private."


def secured_session(agent, workspace, store):
    """A session with the security provider on, saving into `store`, that runs tools unasked."""
    options = z.SessionOptions()
    options.confirmation_policy = z.ConfirmationPolicy(enabled=False)
    options.security_provider = z.DefaultSecurityProvider()
    options.session_store = z.FileSessionStore(str(store))
    return agent.session(str(workspace), options)


def test_no_raw_value_leaves_a_run_with_the_security_provider(agent, provider, monkeypatch, tmp_path):  # noqa: F811
    # The provider streams the answer in pieces; the key must run across one of their ends.
    pieces = scripted_provider._pieces(ANSWER, 4)
    ends = [sum(len(p) for p in pieces[:i + 1]) for i in range(len(pieces) - 1)]
    start = ANSWER.index(KEY)
    assert any(start < end < start + len(KEY) for end in ends)

    workspace = tmp_path / "ws"
    workspace.mkdir()
    # Longer than a tool result shows: the whole output is kept as an artifact, saved with the session.
    filler = "an ordinary line of the file\n" * 4000
    (workspace / "secrets.txt").write_text(f"token={TOKEN}\n{filler}key={KEY}\n")
    play(monkeypatch, provider, ("Reading the file.", ("bash", {"command": "cat secrets.txt"})), (ANSWER, None))

    store = tmp_path / "sessions"
    session = secured_session(agent, workspace, store)

    events = list(session.stream("What is in secrets.txt?"))
    text = "".join(e.text or "" for e in events if e.event_type == "text_delta")
    assert text.endswith("The file holds the key [REDACTED:API_KEY] and the number [REDACTED:SSN]; both stay private.")
    live = "".join(e.text for e in events if e.event_type == "tool_output_delta")
    assert live == f"token=[REDACTED:GITHUB_TOKEN]\n{filler}key=[REDACTED:API_KEY]\n"
    session.save()

    raw = (KEY, TOKEN, SSN)
    places = {
        "events": json.dumps([[e.event_type, e.text, e.tool_output, e.data] for e in events]),
        "history": json.dumps(session.history()),
        "run events": json.dumps([session.run_events(r["id"]) for r in session.runs()]),
    }
    files = [p for p in store.rglob("*") if p.is_file()]
    assert files
    for path in files:
        places[str(path)] = path.read_text()
    for name, content in places.items():
        for value in raw:
            assert value not in content, f"{value} in {name}"
    assert "[REDACTED:API_KEY]" in places["history"]
    artifacts = [name for name in places if name.endswith("artifacts.json")]
    assert artifacts and "token=[REDACTED:GITHUB_TOKEN]" in places[artifacts[0]]


def test_a_compact_summary_is_redacted_before_it_joins_the_history(agent, provider, monkeypatch, tmp_path):  # noqa: F811
    # A long run (more than compaction keeps), then /compact: the model's summary repeats the key.
    turns = [(f"step {i}", ("bash", {"command": "true"})) for i in range(15)] + [("done", None)]
    play(monkeypatch, provider, *turns)
    scripted = scripted_provider.next_reply

    def reply(request):
        first = (request.get("messages") or [{}])[0].get("content") or ""
        if not request.get("tools") and "Summarise the conversation" in str(first):
            return f"The user works with the key {KEY}.", None
        return scripted(request)

    monkeypatch.setattr(scripted_provider, "next_reply", reply)
    workspace = tmp_path / "ws"
    workspace.mkdir()
    store = tmp_path / "sessions"
    session = secured_session(agent, workspace, store)
    session.send("Run true fifteen times.")
    assert len(session.history()) > 30
    session.send("/compact")
    history = json.dumps(session.history())
    assert "The user works with the key [REDACTED:API_KEY]." in history
    session.save()
    files = [p for p in store.rglob("*") if p.is_file()]
    assert files
    for text in [history] + [p.read_text() for p in files]:
        assert KEY not in text
