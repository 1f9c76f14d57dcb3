#!/usr/bin/env python3
"""Memory and time of a run whose tool calls carry large arguments: 14 tool turns, each a `write` of
4 MiB (a different file and content each turn), then a final answer.

Usage: bench/python_large_args.py [--pythonpath DIR] [--turns N] [--mib M]
DIR defaults to build/dev/python (build target _native first). The model is the examples' scripted
provider in its own process, streaming each call's arguments in three pieces. The run goes through the
session's whole pipeline (planning off, auto-save on into a FileSessionStore). Before reporting, every
file written is checked against the content the model sent.

Prints the resident memory before and after the run, its peak, the bytes the history holds (its JSON
text) and the time of the first and the last tool turn, then a line a script can read:
  large_args rss_growth/history=<x> (target: at most 3)
"""

import argparse
import json
import shutil
import pathlib
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]

PROVIDER = r"""
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import scripted_provider as sp
turns, size = int(sys.argv[2]), int(sys.argv[3])
stamps = []
def reply(request):
    if not request.get("tools"):
        return "{}", None
    step = sum(1 for m in request.get("messages") or [] if m.get("role") == "tool")
    stamps.append(time.monotonic())
    if step < turns:
        body = (chr(ord("a") + step % 26) * 64 + "\n") * (size // 65)
        return f"Writing part {step}.", ("write", {"file_path": f"part_{step}.txt", "content": body})
    return "All parts written.", None
sp.next_reply = reply
p = sp.ScriptedProvider().start()
print(p.port, flush=True)
sys.stdin.read()
"""


def rss(field: str) -> int:
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    return 0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--turns", type=int, default=14)
    parser.add_argument("--mib", type=int, default=4)
    args = parser.parse_args()
    sys.path.insert(0, args.pythonpath)
    import zelvor_code as z

    size = args.mib * 1024 * 1024
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zelvor-large-"))
    provider = subprocess.Popen([sys.executable, "-c", PROVIDER, str(REPO / "examples"), str(args.turns), str(size)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(provider.stdout.readline())
        acl = ('default_model = "openai/scripted"\nproviders "openai" {\n  apiKey = "k"\n'
               f'  base_url = "http://127.0.0.1:{port}/v1"\n  models "scripted" {{ }}\n}}\n')
        agent = z.Agent.create(acl)
        workspace = scratch / "workspace"
        workspace.mkdir()
        opts = z.SessionOptions()
        opts.session_store = z.FileSessionStore(str(scratch / "sessions"))
        opts.auto_save = True
        opts.max_tool_rounds = args.turns + 5
        opts.permission_policy = z.PermissionPolicy(allow=["write"], default_decision="allow")
        session = agent.session(str(workspace), opts, planning_mode="disabled")
        before = rss("VmRSS")
        stamps = []
        stream = session.stream("Write the parts.")
        for event in stream:
            if event.event_type == "turn_start":
                stamps.append(time.monotonic())
            if event.event_type == "error":
                sys.exit(f"run failed: {event.data}")
        after = rss("VmRSS")
        peak = rss("VmHWM")
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        trimmed = rss("VmRSS")
        history = session.history()
        history_bytes = len(json.dumps(history).encode())
        for step in range(args.turns):
            want = (chr(ord("a") + step % 26) * 64 + "\n") * (size // 65)
            got = (workspace / f"part_{step}.txt").read_text()
            if got != want:
                sys.exit(f"part_{step}.txt differs from what the model sent")
        session.close()  # its last auto-save done before the files go
    finally:
        provider.stdin.close()
        provider.wait(timeout=10)
        shutil.rmtree(scratch, ignore_errors=True)

    turns = [b - a for a, b in zip(stamps, stamps[1:])]
    print(f"resident memory: {before / 2**20:.1f} MB before, {after / 2**20:.1f} MB after, peak {peak / 2**20:.1f} MB"
          f" ({trimmed / 2**20:.1f} MB once free memory is given back)")
    print(f"history: {len(history)} messages, {history_bytes / 2**20:.1f} MB as JSON")
    if turns:
        print(f"tool turn time: first {turns[0] * 1000:.0f} ms, last {turns[-1] * 1000:.0f} ms")
    print(f"large_args rss_growth/history={(after - before) / history_bytes:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
