#!/usr/bin/env python3
"""Writes a generated tree the grep/glob benchmark searches: text files of code-like lines in nested
directories (20,000 files, about 200 MB, by default), the same bytes on every run (fixed seed).

Usage: make_bench_tree.py DIR [--files N] [--git]

With --git the tree becomes a git repository with one commit, .gitignore files at several depths and
ignored files (a build/ directory, *.log files, a nested rule) that hold the planted words too, so a
searcher that misreads the ignore rules reports lines the other does not.

Planted for the search cases: the rare literal "zqxv_rare_marker" in 1 file out of 1,000, the common
word "return" in about one line out of five, and identifiers ending in "Error" in some lines.
"""
import argparse
import os
import random
import subprocess

FILES = 20_000
TARGET_FILE_BYTES = 10_000
EXTENSIONS = [".rs", ".py", ".c", ".h", ".ts", ".md", ".txt", ".go"]
WORDS = (
    "alpha beta gamma delta value index count buffer stream result config handler request reply "
    "session token parser writer reader state frame layer cache entry table record update create "
    "delete insert select merge split join close open start stop begin finish signal event queue"
).split()


def make_line(rng: random.Random) -> str:
    roll = rng.random()
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 9)))
    if roll < 0.20:
        return f"    return {words};"
    if roll < 0.23:
        name = rng.choice(WORDS).capitalize()
        return f"    let err = {name}Error::new({rng.randint(0, 9999)}); // {words}"
    if roll < 0.40:
        return f"fn {rng.choice(WORDS)}_{rng.choice(WORDS)}(x: u32) -> u32 {{ // {words}"
    return f"    {words} = {rng.randint(0, 1_000_000)};"


def write_git_extras(root: str, rng: random.Random) -> None:
    def write(relative: str, text: str) -> None:
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)

    write(".gitignore", "*.log\nbuild/\n")
    write("mod02/.gitignore", "part[0-4]/\n")
    write("mod04/part1/.gitignore", "*.ts\n!keep*.ts\n")
    write("mod04/part1/keep_me.ts", "    // zqxv_rare_marker: kept by a negated rule\n    return keep;\n")
    for i in range(500):
        lines = [make_line(rng) for _ in range(100)]
        lines.insert(rng.randrange(len(lines)), "    // zqxv_rare_marker: ignored build output")
        write(f"build/out{i // 100}/gen{i:04d}.rs", "\n".join(lines) + "\n")
    for i in range(50):
        write(f"mod{i % 10:02d}/trace{i:02d}.log", "zqxv_rare_marker in a log\n    return 0;\n")
    git = ["git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", "-c", "init.defaultBranch=main"]
    subprocess.run(git + ["init", "-q"], cwd=root, check=True)
    subprocess.run(git + ["add", "-A"], cwd=root, check=True)
    subprocess.run(git + ["commit", "-q", "-m", "bench tree"], cwd=root, check=True)


def main() -> None:
    parser = argparse.ArgumentParser(description="Writes a benchmark tree.")
    parser.add_argument("dir")
    parser.add_argument("--files", type=int, default=FILES)
    parser.add_argument("--git", action="store_true")
    args = parser.parse_args()
    root = args.dir
    rng = random.Random(20240611 if not args.git else 20240612)
    for i in range(args.files):
        # 20 top directories, 10 below each, 100 files in each of those.
        directory = os.path.join(root, f"mod{i // 1000:02d}", f"part{(i // 100) % 10}")
        os.makedirs(directory, exist_ok=True)
        lines = []
        size = 0
        while size < TARGET_FILE_BYTES:
            line = make_line(rng)
            lines.append(line)
            size += len(line) + 1
        if i % 1000 == 500:
            lines.insert(rng.randrange(len(lines)), "    // zqxv_rare_marker: keep in sync")
        name = f"file{i:05d}{EXTENSIONS[i % len(EXTENSIONS)]}"
        with open(os.path.join(directory, name), "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")
    if args.git:
        write_git_extras(root, rng)


if __name__ == "__main__":
    main()
