#!/usr/bin/env python3
"""Writes the generated tree the grep/glob benchmark searches: 20,000 text files (about 200 MB) of
code-like lines in nested directories, the same bytes on every run (fixed seed).

Usage: make_bench_tree.py DIR

Planted for the search cases: the rare literal "zqxv_rare_marker" in 1 file out of 1,000, the common
word "return" in about one line out of five, and identifiers ending in "Error" in some lines.
"""
import os
import random
import sys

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


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit("usage: make_bench_tree.py DIR")
    root = sys.argv[1]
    rng = random.Random(20240611)
    for i in range(FILES):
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


if __name__ == "__main__":
    main()
