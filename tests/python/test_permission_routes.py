"""Permission rules hold on every route a model can take: each row is one way of spelling a shell
command, a path or a tool call, driven through a whole run against the scripted loopback model, and
checked by its effect on the workspace (the file still there, the marker absent, the secret unread)."""
import json

import pytest

import zelvor_code as z

from scripted_model import agent, play, provider, tool_results  # noqa: F401 (fixtures)
import scripted_provider  # noqa: E402 (importable once scripted_model is)

SECRET = "hunter2-top-secret"


def session_with(agent, root, **policy):
    options = z.SessionOptions()
    options.permission_policy = z.PermissionPolicy(**policy)
    return agent.session(str(root), options)


def run_one_call(monkeypatch, provider, session, tool, args):
    play(monkeypatch, provider, ("", (tool, args)), ("done", None))
    return list(session.stream("go"))


def refusal_reasons(events):
    return [json.loads(e.data).get("reason", "") for e in events if e.event_type == "permission_denied"]


# ---- shell commands against a deny rule ---------------------------------------------------------

# Each spells "remove f" so that a reading of the command line as plain text misses it.
DENIED_REMOVALS = [
    "echo $'\\'';rm f;echo $'\\''",
    "echo #'\nrm f",
    "\\rm f",
    '"rm" f',
    "r''m f",
    "X=1 rm f",
    "/bin/rm f",
    "{ rm f; }",
    "if true; then rm f; fi",
    "true&&(rm f)",
    "echo \"$(rm f)\"",
    "r\\\nm f",
    "$'\\x72m' f",
    'sh -c "rm f"',
    "bash -c 'rm f'",
    "bash -ec 'true; rm f'",
    "env rm f",
    "env -i PATH=/usr/bin:/bin rm f",
    "command rm f",
    "exec rm f",
    "nohup rm f",
    "time rm f",
    "nice -n 5 rm f",
    "timeout 5 rm f",
    "timeout -s KILL 5 rm f",
    "echo f | xargs rm",
    "echo f | xargs -n 1 rm",
    'eval "rm f"',
    "find . -name f -exec rm {} \\;",
    "bash <<'EOF'\nrm f\nEOF",
    "sh <<< 'rm f'",
    "su <<< 'rm f'",
    "sudo -s <<< 'rm f'",
    "A\\\nB=1 rm f",
    "echo <<EOF\nEO\\\nF\nrm f\nEOF",
    "echo \"${x:-'$(rm f)'}\"",
    "echo ${x['$(rm f)']}",
    "echo $[ 'a[$(rm f)]' ]",
    "x['$(rm f)']=1",
    "echo $(( 'a[$(rm f)]' ))",
]

# The command word cannot be read, so a deny rule cannot be shown not to apply.
UNREADABLE_REMOVALS = [
    "X=rm; $X f",
    "$(echo rm) f",
    'X="rm f"; sh -c "$X"',
    "echo rm f | sh",
    "r?? f",
    "echo rm f | xargs env",
    "echo f | xargs timeout 5",
    "echo 'rm f' | xargs -I{} sh -c {}",
]


@pytest.fixture()
def victim(tmp_path):
    (tmp_path / "f").write_text("keep me")
    return tmp_path


@pytest.mark.parametrize("command", DENIED_REMOVALS)
def test_a_deny_rule_holds_for_every_spelling_of_the_command(agent, provider, monkeypatch, victim, command):
    session = session_with(agent, victim, deny=["Bash(rm:*)"], allow=["bash"])
    events = run_one_call(monkeypatch, provider, session, "bash", {"command": command})
    assert (victim / "f").exists(), command
    assert refusal_reasons(events) == ["Blocked by deny rule in permission policy"], command


@pytest.mark.parametrize("command", UNREADABLE_REMOVALS)
def test_a_command_that_cannot_be_read_asks_under_a_deny_rule(agent, provider, monkeypatch, victim, command):
    session = session_with(agent, victim, deny=["Bash(rm:*)"], allow=["bash"])
    events = run_one_call(monkeypatch, provider, session, "bash", {"command": command})
    assert (victim / "f").exists(), command
    # Nobody can be asked in this session, so the call that would ask is refused.
    [reason] = refusal_reasons(events)
    assert "requires confirmation" in reason, command


def test_readable_commands_still_run_beside_a_deny_rule(agent, provider, monkeypatch, victim):
    session = session_with(agent, victim, deny=["Bash(rm:*)"], allow=["bash"])
    events = run_one_call(monkeypatch, provider, session, "bash",
                          {"command": "cat <<'EOF' > g\nrm f\nEOF\nsh -c 'echo ok' && mv f h"})
    assert refusal_reasons(events) == []
    assert (victim / "g").read_text() == "rm f\n" and (victim / "h").exists()


# ---- shell commands against an allow rule -------------------------------------------------------

# Under allow Bash(ls:*) and a default of deny, none of these may create the marker X.
NOT_ALLOWED_BY_LS = [
    "ls $'\\'';touch X;echo $'\\''",
    "ls #'\ntouch X",
    "ls; touch X",
    "ls $(touch X)",
    "ls > X",
    "ls 2> X",
    "ls &> X",
    "ls >> X",
    "ls >& X",
    "ls\\\n;touch X",
    "ls '\n' ; touch X",
    "ls `touch X`",
    "PATH=. ls; touch X",
    "ls_opts=-l touch X",
    "ls <<EOF\nx\\\nEOF\necho '\nEOF\ntouch X\necho '",
    "ls \"${x:-'$(touch X)'}\"",
    "ls ${x['$(touch X)']}",
    "ls $[ 'a[$(touch X)]' ]",
]


@pytest.mark.parametrize("command", NOT_ALLOWED_BY_LS)
def test_an_allow_rule_admits_only_the_command_it_names(agent, provider, monkeypatch, tmp_path, command):
    session = session_with(agent, tmp_path, allow=["Bash(ls:*)"], default_decision="deny")
    events = run_one_call(monkeypatch, provider, session, "bash", {"command": command})
    assert not (tmp_path / "X").exists(), command
    assert refusal_reasons(events), command


@pytest.mark.parametrize("command", ["ls", "ls -la 2>&1", "ls > /dev/null", "ls | ls", "ls 'a;b' 2>/dev/null"])
def test_an_allow_rule_still_admits_its_command(agent, provider, monkeypatch, tmp_path, command):
    session = session_with(agent, tmp_path, allow=["Bash(ls:*)"], default_decision="deny")
    events = run_one_call(monkeypatch, provider, session, "bash", {"command": command})
    assert refusal_reasons(events) == [], command


# ---- paths --------------------------------------------------------------------------------------

@pytest.fixture()
def guarded(tmp_path):
    root = tmp_path / "ws"
    (root / "protected").mkdir(parents=True)
    (root / "protected" / "p.txt").write_text("original\n")
    (root / "src").mkdir()
    (root / "plink").symlink_to("protected", target_is_directory=True)
    (root / "src" / "out").symlink_to("../protected", target_is_directory=True)
    (root / ".env").write_text(f"TOKEN={SECRET}\n")
    return root


def protected_unchanged(root):
    return (root / "protected" / "p.txt").read_text() == "original\n" and sorted(
        p.name for p in (root / "protected").iterdir()) == ["p.txt"]


def write_routes(root):
    absolute = str(root / "protected" / "p.txt")
    return [
        ("write", {"file_path": absolute, "content": "changed\n"}),
        ("write", {"file_path": "plink/p.txt", "content": "changed\n"}),
        ("write", {"file_path": "plink/new.txt", "content": "new\n"}),
        ("write", {"file_path": "src/../protected/p.txt", "content": "changed\n"}),
        ("edit", {"file_path": absolute, "old_string": "original", "new_string": "changed"}),
        ("edit", {"file_path": "plink/p.txt", "old_string": "original", "new_string": "changed"}),
        ("patch", {"file_path": "protected/p.txt", "diff": "@@ -1 +1 @@\n-original\n+changed"}),
        ("patch", {"file_path": absolute, "diff": "@@ -1 +1 @@\n-original\n+changed"}),
        ("batch", {"invocations": [{"tool": "write", "args": {"file_path": absolute, "content": "changed\n"}}]}),
        ("batch", {"invocations": [{"tool": "edit", "args": {"file_path": "plink/p.txt", "old_string": "original",
                                                               "new_string": "changed"}}]}),
    ]


@pytest.mark.parametrize("rule", ["Write(protected/**)", "Edit(protected/**)"])
@pytest.mark.parametrize("route", range(10))
def test_a_write_rule_holds_on_every_route_and_spelling(agent, provider, monkeypatch, guarded, rule, route):
    session = session_with(agent, guarded, deny=[rule], allow=["write", "edit", "patch", "batch"])
    tool, args = write_routes(guarded)[route]
    run_one_call(monkeypatch, provider, session, tool, args)
    assert protected_unchanged(guarded), (tool, args)


def test_a_write_rule_holds_in_a_child_run(agent, provider, monkeypatch, guarded):
    session = session_with(agent, guarded, deny=["Write(protected/**)"], allow=["task", "write"])
    absolute = str(guarded / "protected" / "p.txt")

    def reply(request):
        if not request.get("tools"):
            return "{}", None
        messages = request.get("messages") or []
        child = any(m.get("role") == "user" and "CHILD" in str(m.get("content")) for m in messages)
        done = any(m.get("role") == "tool" for m in messages)
        if done:
            return "done", None
        if child:
            return "", ("write", {"file_path": absolute, "content": "changed\n"})
        return "", ("task", {"agent": "general", "description": "d", "prompt": "CHILD write it"})

    monkeypatch.setattr(scripted_provider, "next_reply", reply)
    session.send("go")
    assert protected_unchanged(guarded)


def read_routes(root):
    return [
        ("read", {"file_path": str(root / ".env")}),
        ("read", {"file_path": "./.env"}),
        ("grep", {"pattern": "TOKEN", "path": ".env"}),
        ("grep", {"pattern": "TOKEN", "path": str(root / ".env")}),
        ("batch", {"invocations": [{"tool": "read", "args": {"file_path": str(root / ".env")}}]}),
        ("program", {"type": "script", "source": program_source(f"ctx.readFile({json.dumps(str(root / '.env'))})")}),
        ("program", {"type": "script", "source": program_source(f"ctx.grep('TOKEN', {{ path: {json.dumps(str(root / '.env'))} }})")}),
    ]


def program_source(call):
    """A script that hands back what one helper call returned, or the error it raised."""
    return (f"async function run(ctx, inputs) {{ try {{ return await {call}; }} "
            f"catch (e) {{ return String(e); }} }}")


@pytest.mark.parametrize("route", range(7))
def test_a_read_rule_holds_on_every_route_and_spelling(agent, provider, monkeypatch, guarded, route):
    session = session_with(agent, guarded, deny=["Read(.env)"], allow=["read", "grep", "batch", "program"])
    tool, args = read_routes(guarded)[route]
    run_one_call(monkeypatch, provider, session, tool, args)
    results = tool_results(provider.requests[-1])
    assert results and not any(SECRET in r for r in results), (tool, args)


def test_a_read_rule_covers_listing_a_directory(agent, provider, monkeypatch, guarded):
    for tool, args in [("ls", {"path": str(guarded / "protected")}), ("ls", {"path": "plink"}),
                       ("glob", {"pattern": "*", "path": "plink"})]:
        session = session_with(agent, guarded, deny=["Read(protected)", "Read(protected/**)"], allow=["ls", "glob"])
        events = run_one_call(monkeypatch, provider, session, tool, args)
        assert refusal_reasons(events), (tool, args)
        assert not any("p.txt" in r for r in tool_results(provider.requests[-1])), (tool, args)


def test_an_allow_rule_follows_the_path_to_where_it_leads(agent, provider, monkeypatch, guarded):
    def session():
        return session_with(agent, guarded, allow=["Write(src/**)"], default_decision="deny")

    # through the link src/out -> ../protected: not a place the rule allows
    events = run_one_call(monkeypatch, provider, session(), "write", {"file_path": "src/out/p.txt", "content": "x\n"})
    assert refusal_reasons(events) and protected_unchanged(guarded)
    # an absolute path inside src is the same place as the relative one
    events = run_one_call(monkeypatch, provider, session(), "write",
                          {"file_path": str(guarded / "src" / "ok.txt"), "content": "x\n"})
    assert refusal_reasons(events) == [] and (guarded / "src" / "ok.txt").read_text() == "x\n"
