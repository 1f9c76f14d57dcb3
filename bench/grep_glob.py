#!/usr/bin/env python3
"""The grep and glob tools against rg and fdfind, both sides timed as whole processes.

Usage: grep_glob.py FRONT DATA_DIR [--repeat N] [--threads N] [--only SUBSTRING]

Run it pinned to the cores it may use (taskset -c ...): the N-thread column then uses as many
threads as those cores (at most 8) unless --threads says otherwise. The load average is printed
at the start and the end: figures taken on a busy machine say so.

FRONT is the bench_search_front program (the tools as a command line); DATA_DIR holds the trees
(made by grep_glob.sh). For every case, before anything is timed:
  - the tool's output with one thread and with N threads must be the same bytes;
  - its match lines must equal the reference's as sets of lines; where the tool stopped at its output
    cap, each must be one of the reference's and every file it finished must have all its reference
    lines (the walks may order directories differently).
Where the tool stopped at its cap, its output is the first 100 KiB in walk order at any number of
threads, so it has searched every file up to the one it stopped in. With one thread the reference
does the same work cut off at the same cap, as `| head -c 102400` would. With N threads the
reference's first 100 KiB would be whichever lines its threads find first, found with less work; so
the N-thread reference is given the files the tool had to search (listed by the front's `files`
command, in walk order up to the file the tool stopped in) and searches them whole, its output
checked against the tool's the same way.
Then the runs are interleaved (tool, reference, tool, ... rotating the order each round), and each
case prints one line: min and median seconds of each side and the ratio of the medians (tool /
reference), with one thread and with N threads. The last line gives the worst ratio.
A case whose outputs differ prints MISMATCH and no times; the exit status is then 1.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

CAP = 102400

# (tree, label, tool arguments); the reference gets the same pattern and -i.
GREP_CASES = [
    ("generated", "rare literal", ["zqxv_rare_marker"]),
    ("generated", "common literal", ["return"]),
    ("generated", "case-insensitive", ["-i", "ZQXV_Rare_Marker"]),
    ("generated", "alternation", ["zqxv_rare_marker|FrobnicateError"]),
    ("generated", "class regex", ["[A-Z][a-z]+Error"]),
    ("generated", "no match", ["zqxv_absent_text"]),
    ("include", "rare literal", ["PTHREAD_MUTEX_ROBUST"]),
    ("include", "common literal", ["return"]),
    ("include", "case-insensitive", ["-i", "spinlock"]),
    ("include", "alternation", ["MUTEX|SPINLOCK"]),
    ("include", "prefixed regex", ["pthread_(mutex|cond)_[a-z]+"]),
    ("include", "class regex", ["[A-Z][a-z]+Error"]),
    ("include", "no match", ["zqxv_absent_text"]),
    ("binary", "rare literal", ["getpreferredencoding"]),
    ("binary", "common literal", ["return"]),
    ("binary", "case-insensitive", ["-i", "deprecationwarning"]),
    ("binary", "alternation", ["asyncio|threading"]),
    ("binary", "class regex", ["[A-Z][a-z]+Error"]),
    ("binary", "no match", ["zqxv_absent_text"]),
    ("git", "rare literal", ["zqxv_rare_marker"]),
    ("git", "common literal", ["return"]),
    ("git", "case-insensitive", ["-i", "ZQXV_RARE_MARKER"]),
    ("git", "alternation", ["zqxv_rare_marker|FrobnicateError"]),
    ("git", "class regex", ["[A-Z][a-z]+Error"]),
    ("git", "no match", ["zqxv_absent_text"]),
]

# (tree, label, tool pattern, reference glob)
GLOB_CASES = [
    ("generated", "**/*.rs", "**/*.rs", "*.rs"),
    ("include", "**/*.h", "**/*.h", "*.h"),
    ("binary", "**/*.py", "**/*.py", "*.py"),
]


def run(argv, cwd, cap=None):
    """Seconds from start to exit, and standard output (the first `cap` bytes when capped: the pipe
    is then closed, so the program stops on its next write as it would under `head -c`)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if cap is None:
        out = proc.stdout.read()
    else:
        chunks, size = [], 0
        while size < cap:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        out = b"".join(chunks)[:cap]
    proc.stdout.close()
    proc.wait()
    return time.perf_counter() - start, out


TOOL_LINE = re.compile(rb"^>(.*?):(\d+): (.*)$", re.S)


def tool_lines(out):
    """The tool's match lines in the reference's form "path:N:text", and whether it was cut off."""
    lines = []
    for line in out.split(b"\n"):
        m = TOOL_LINE.match(line)
        if m:
            lines.append(m.group(1) + b":" + m.group(2) + b":" + m.group(3))
    return lines, out.rstrip(b"\n").endswith(b"(output truncated)")


def path_of(line):
    return re.match(rb"^(.*?):\d+:", line, re.S).group(1)


def reference_lines(out):
    # The tool drops the "\r" of a CR LF line end; so does the comparison.
    return [line[:-1] if line.endswith(b"\r") else line for line in out.split(b"\n") if line]


def warm(root):
    """Reads every file once so that both sides read from the page cache."""
    for directory, _, files in os.walk(root):
        for name in files:
            try:
                with open(os.path.join(directory, name), "rb") as f:
                    while f.read(1 << 20):
                        pass
            except OSError:
                pass


def timed(variants, repeat):
    """Interleaved runs; per variant (min, median) seconds."""
    times = {name: [] for name, _ in variants}
    for round_ in range(repeat):
        shift = round_ % len(variants)
        for name, once in variants[shift:] + variants[:shift]:
            times[name].append(once())
    return {name: (min(t), statistics.median(t)) for name, t in times.items()}


def mismatch(label, why, ours, theirs):
    print(f"MISMATCH {label}: {why}")
    for line in sorted(set(ours) - set(theirs))[:3]:
        print(f"   only tool: {line[:160]!r}")
    for line in sorted(set(theirs) - set(ours))[:3]:
        print(f"   only reference: {line[:160]!r}")
    sys.stdout.flush()


def capped_mismatch(ours, theirs):
    """Why a capped tool output does not fit the reference's lines, or None. The walks may list
    directories in another order: every line must be the reference's, and every file the tool
    finished must have all its reference lines."""
    if not set(ours) <= set(theirs):
        return "capped output has lines the reference lacks"
    by_file = {}
    for line in theirs:
        by_file.setdefault(path_of(line), set()).add(line)
    ours_by_file = {}
    for line in ours:
        ours_by_file.setdefault(path_of(line), set()).add(line)
    finished = list(ours_by_file)[:-1]
    incomplete = [f for f in finished if ours_by_file[f] != by_file.get(f)]
    if incomplete:
        return f"capped output misses lines of {incomplete[0]!r}"
    return None


# Bytes of file names the N-thread reference may be given on its command line.
MAX_ARGS = 1 << 20

MATCH_LINE = re.compile(rb"^.*?:\d+:", re.S)


def searched_files(front, root, ours):
    """The files the tool searched before it stopped at its cap: its walk up to the file of its last
    line. None when they do not fit on a command line."""
    _, listing = run([front, "files"], root)
    files = os.fsdecode(listing).split("\n")
    last = os.fsdecode(path_of(ours[-1])) if ours else None
    if last not in files:
        return None
    files = files[: files.index(last) + 1]
    if sum(len(os.fsencode(f)) + 1 for f in files) > MAX_ARGS:
        return None
    return files


def grep_case(front, root, label, args, threads, repeat):
    ignore_case = "-i" in args
    pattern = [a for a in args if a != "-i"][0]
    tool = {j: [front, "grep", "-j", str(j)] + args for j in (1, threads)}
    ref = {j: ["rg", "--no-config", "-j", str(j), "--line-number", "--no-heading", "--with-filename", "--hidden",
               "--color", "never"] + (["-i"] if ignore_case else []) + ["-e", pattern] for j in (1, threads)}

    _, out1 = run(tool[1], root)
    _, outn = run(tool[threads], root)
    if out1 != outn:
        mismatch(label, f"tool output differs between 1 and {threads} threads", *[tool_lines(o)[0] for o in (out1, outn)])
        return None
    ours, truncated = tool_lines(out1)
    _, ref_out = run(ref[1], root)
    theirs = reference_lines(ref_out)
    if truncated:
        why = capped_mismatch(ours, theirs)
        if why:
            mismatch(label, why, ours, theirs)
            return None
    elif set(ours) != set(theirs):
        mismatch(label, "match lines differ", ours, theirs)
        return None

    cap = {j: CAP if truncated else None for j in (1, threads)}
    same_files = False
    if truncated and threads > 1:
        files = searched_files(front, root, ours)
        if files is not None:
            ref[threads] = ref[threads] + ["--"] + files
            cap[threads] = None
            same_files = True
            _, ref_out = run(ref[threads], root)
            # A file given by name is searched even when binary; only its match lines count.
            theirs = [line for line in reference_lines(ref_out) if MATCH_LINE.match(line)]
            why = capped_mismatch(ours, theirs)
            if why:
                mismatch(label, f"{why} (reference given the searched files)", ours, theirs)
                return None

    variants = []
    for j in (1, threads):
        variants.append((f"tool{j}", lambda j=j: run(tool[j], root)[0]))
        variants.append((f"ref{j}", lambda j=j: run(ref[j], root, cap[j])[0]))
    return timed(variants, repeat), len(ours), truncated, same_files


def glob_case(front, root, label, pattern, name_glob, repeat):
    tool = [front, "glob", pattern]
    ref = ["fdfind", "-j", "1", "--hidden", "--no-ignore", "--color", "never", "--glob", name_glob]
    _, out = run(tool, root)
    ours = [] if out.startswith(b"No files found") else out.split(b"\n\n")[0].split(b"\n")
    _, ref_out = run(ref, root)
    # The tool leaves out links that lead outside the tree it searches.
    real_root = os.path.realpath(root)
    theirs = [line.rstrip(b"/") for line in ref_out.split(b"\n") if line]
    theirs = [p for p in theirs if os.path.commonpath([real_root, os.path.realpath(os.path.join(root, os.fsdecode(p)))]) == real_root]
    if set(ours) != set(theirs):
        mismatch(label, "paths differ", ours, theirs)
        return None
    variants = [("tool1", lambda: run(tool, root)[0]), ("ref1", lambda: run(ref, root)[0])]
    return timed(variants, repeat), len(ours)


def usable_cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def load_text():
    """The machine's load averages over 1, 5 and 15 minutes: figures taken on a busy machine say so."""
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def fmt_side(t):
    return f"min {t[0]:7.3f} med {t[1]:7.3f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("front")
    parser.add_argument("data")
    parser.add_argument("--repeat", type=int, default=7)
    # By default as many threads as the cores this process may run on (taskset), at most 8.
    parser.add_argument("--threads", type=int, default=min(usable_cores(), 8))
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    front = os.path.abspath(args.front)
    n = args.threads
    trees = sorted({c[0] for c in GREP_CASES + GLOB_CASES})
    for tree in trees:
        warm(os.path.join(args.data, tree))

    failed = False
    worst = (0.0, "")
    cores = usable_cores()
    print(f"grep: tool / rg with 1 and {n} threads; glob: tool / fdfind -j1 (the glob tool uses one thread)")
    print(f"cores this process may use: {cores}; load average at start: {load_text()}")
    print("seconds, min and median of interleaved runs; ratio = tool median / reference median")
    for tree, label, tool_args in GREP_CASES:
        name = f"grep {tree} {label}"
        if args.only not in name:
            continue
        result = grep_case(front, os.path.join(args.data, tree), name, tool_args, n, args.repeat)
        if result is None:
            failed = True
            continue
        t, lines, truncated, same_files = result
        parts = []
        for j in (1, n):
            ratio = t[f"tool{j}"][1] / t[f"ref{j}"][1]
            if ratio > worst[0]:
                worst = (ratio, f"{name}, {j} thread{'s' if j > 1 else ''}")
            parts.append(f"j{j}: tool {fmt_side(t[f'tool{j}'])} rg {fmt_side(t[f'ref{j}'])} ratio {ratio:5.2f}")
        note = f"{lines} lines" + (", capped" if truncated else "")
        if same_files:
            note += f"; rg j{n} given the files searched"
        print(f"{name:34} {' | '.join(parts)} ({note})")
        sys.stdout.flush()
    for tree, label, pattern, name_glob in GLOB_CASES:
        name = f"glob {tree} {label}"
        if args.only not in name:
            continue
        result = glob_case(front, os.path.join(args.data, tree), name, pattern, name_glob, args.repeat)
        if result is None:
            failed = True
            continue
        t, paths = result
        ratio = t["tool1"][1] / t["ref1"][1]
        if ratio > worst[0]:
            worst = (ratio, f"{name}, 1 thread")
        print(f"{name:34} j1: tool {fmt_side(t['tool1'])} fdfind {fmt_side(t['ref1'])} ratio {ratio:5.2f} ({paths} paths)")
        sys.stdout.flush()
    print(f"load average at end: {load_text()}")
    print(f"worst ratio {worst[0]:.2f} ({worst[1]})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
