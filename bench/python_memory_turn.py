#!/usr/bin/env python3
"""What a file memory store adds to a session's tool turns, at 0 and 100,000 items, on the real path.

Usage: bench/python_memory_turn.py [--pythonpath DIR] [--items 0,100000] [--turns T] [--rounds R]
DIR defaults to build/dev/python (build target _native first). Each run is `Session.send(prompt,
history=[])` against the loopback fake provider (tests/fixtures/fake_provider.py, its own process),
as bench/python_agent_loop.py makes it (its timed_run): T turns that each call the real read tool, then a final
answer. The sessions differ only in their memory store: none, or a `FileMemoryStore` holding the given
number of items of about 2 KB (index.json written beforehand; the items' own files are written only
for the items a run stores, and only those are ever recalled). With a store every run recalls by its
prompt once and stores one item per tool call, as sessions do.

The agent's own time per model call is the send's median wall time less the provider's median time for
that session's requests, measured by replaying them byte for byte with a plain socket client (a store's
recalled items make its requests longer, and the provider's time for them is not the agent's). Equal work: every run is
checked to make T + 1 requests and to answer the same text, with and without a store. Rounds of the
sessions are interleaved, each session taking each place in a round in turn. R defaults to 81: the
ratio divides differences of medians of ~1.5 ms sends, and with 21 rounds runs of the same build moved
by about 0.2 from one to the next; with 81 they stay within about 0.05 in one quiet stretch (the
81 rounds take about ten seconds; filling the large store takes most of the run). Prints min and median per
session, then a line a script can read:
  memory_turn ratio <items>=<median with store / median without> ... (target: at most 1.5)
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
import python_agent_loop as loop  # noqa: E402 (the answers of a run of read turns)
import python_send as ps  # noqa: E402 (the provider process and the plain client)

TARGET = 1.5
PROMPT = "Read every module."
WORDS = ["alpha", "build", "cache", "delta", "error", "fixed", "graph", "heap", "index", "json", "kernel",
         "lambda", "merge", "node", "option", "parse", "query", "range", "stack", "token", "unit", "value"]


def filler(i: int, size: int) -> str:
    """About `size` bytes of words, the same for the same i: a tool's output as the memory keeps it."""
    out, x = [], i * 2654435761 + 12345
    length = 0
    while length < size:
        x = (x * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        word = WORDS[(x >> 33) % len(WORDS)]
        out.append(word)
        length += len(word) + 1
    return " ".join(out)


def fill_store(directory: pathlib.Path, items: int) -> None:
    """index.json of `items` entries as the store writes it (compact, entries in index order)."""
    (directory / "items").mkdir(parents=True)
    if items == 0:
        return
    with open(directory / "index.json", "w", encoding="utf-8") as out:
        out.write("[")
        for i in range(items):
            content = (f"Success: fix failing test {i} in module m{i % 100}\nTools: read, edit, bash\n"
                       f"Result: tests pass; touched src/m{i % 100}/file{i % 37}.cc\n") + filler(i, 1900)
            stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60 * (i % 5000)))
            entry = {"id": f"bench-{i}", "content_lower": content.lower(), "tags": ["success", "pattern"],
                     "importance": 0.8, "timestamp": stamp, "memory_type": "procedural"}
            out.write(("," if i else "") + json.dumps(entry, separators=(",", ":"), ensure_ascii=False))
        out.write("]")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--items", default="0,100000")
    parser.add_argument("--turns", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=81)
    args = parser.parse_args()
    sys.path.insert(0, args.pythonpath)
    import zelvor_code as z

    sizes = [int(n) for n in args.items.split(",")]
    turns = args.turns
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zelvor-memturn-"))
    workspace = scratch / "work"
    (workspace / "src").mkdir(parents=True)
    for i in range(turns):
        (workspace / "src" / f"module_{i}.py").write_text(f"def f_{i}():\n    return {i}\n" * 20)
    for n in sizes:
        fill_store(scratch / f"memory-{n}", n)
    # The index files just written (hundreds of MB) reach the disk now, not while the turns are timed:
    # the write-back would slow the store's own writes and syncs, and no session's turn pays for it.
    os.sync()

    provider = ps.Provider()
    names = ["none"] + [str(n) for n in sizes]
    walls = {name: [] for name in names}
    replays = {name: [] for name in names}
    sessions = {}
    try:
        acl = ('default_model = "openai/fake-model"\nproviders "openai" {\n  apiKey = "k"\n'
               f'  base_url = "http://127.0.0.1:{provider.port}/v1"\n  models "fake-model" {{ }}\n}}\n')
        agent = z.Agent.create(acl)
        for name in names:
            opts = z.SessionOptions()
            opts.max_tool_rounds = turns + 5
            opts.permission_policy = z.PermissionPolicy(allow=["read"])
            if name != "none":
                opts.memory_store = z.FileMemoryStore(str(scratch / f"memory-{name}"))
            sessions[name] = agent.session(str(workspace), opts, planning_mode="disabled")

        def one_round(name: str, timed: bool) -> None:
            wall, replayed = loop.timed_run(sessions[name], provider, turns, PROMPT)
            if timed:
                walls[name].append(wall / (turns + 1) * 1000)
                replays[name].append(replayed / (turns + 1) * 1000)

        for name in names:
            for _ in range(2):
                one_round(name, timed=False)
        for r in range(args.rounds):
            # Each session takes each place in the round in turn: a store's syncs run in the background
            # a while after its writes, in whatever run comes next, so a session always placed after
            # another store's would pay for that store's syncs.
            for name in names[r % len(names):] + names[:r % len(names)]:
                one_round(name, timed=True)
        stored = sessions[names[-1]].memory_stats()["long_term_count"] if len(names) > 1 else 0
    finally:
        sessions.clear()
        provider.close()
        shutil.rmtree(scratch, ignore_errors=True)

    # Each session's requests are its own (recalled items join the context), so each session's send time
    # has the provider's time for its own requests taken off.
    provider_ms = {name: statistics.median(replays[name]) for name in names}
    own = {name: statistics.median(walls[name]) - provider_ms[name] for name in names}
    print("provider's own time per model call, median: "
          + ", ".join(("no store" if name == "none" else f"store of {name} items") + f" {provider_ms[name]:.3f} ms"
                      for name in names))
    for name in names:
        label = "no store" if name == "none" else f"store of {name} items"
        print(f"{label:24s} send per model call min {min(walls[name]):.3f} ms, median "
              f"{statistics.median(walls[name]):.3f} ms; agent's own {own[name]:.3f} ms "
              f"({args.rounds} runs of {turns} tool turns)")
    if len(names) > 1:
        print(f"largest store held {stored} items at the end")
    print("memory_turn ratio " + " ".join(f"{n}={own[str(n)] / own['none']:.2f}" for n in sizes)
          + f" (target <= {TARGET})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
