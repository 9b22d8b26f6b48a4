#!/usr/bin/env python3
"""Writes a git fast-import stream for the benchmark repositories to standard output.

  gen_repo.py history [--files N] [--commits N] [--seed N]
      A synthetic project: N text files of random words in a few dozen directories,
      then a history of commits that edit, append to and add files. About 75 MB once
      packed with `git repack -adf` at the default sizes.

  gen_repo.py payload --parent SHA [--files N] [--size BYTES] [--seed N]
      One commit on top of SHA that adds N files of random bytes (incompressible),
      used as the content of the push benchmark.

  gen_repo.py releases [--commits N]
      A small project with one branch, main, of N commits (mark n is commit n), for a
      repository whose reference list dwarfs its content: the caller tags every commit.

Deterministic for a given seed, so a cached copy can be checked against its parameters.
"""
import argparse
import random
import sys

LETTERS = "abcdefghijklmnopqrstuvwxyz"
AUTHOR = "Bench Author <bench@example.invalid>"
EPOCH = 1700000000


def out(data: bytes) -> None:
    sys.stdout.buffer.write(data)


def blob_inline(path: str, content: bytes) -> None:
    out(b"M 100644 inline " + path.encode() + b"\n")
    out(b"data %d\n" % len(content))
    out(content)
    out(b"\n")


def commit_header(ref: str, n: int, message: str, parent: str | None) -> None:
    ts = EPOCH + n * 3600
    msg = message.encode()
    out(b"commit " + ref.encode() + b"\n")
    out(b"mark :%d\n" % (n + 1))
    out(b"author %s %d +0000\n" % (AUTHOR.encode(), ts))
    out(b"committer %s %d +0000\n" % (AUTHOR.encode(), ts))
    out(b"data %d\n" % len(msg))
    out(msg + b"\n")
    if parent:
        out(b"from " + parent.encode() + b"\n")


def history(args) -> None:
    r = random.Random(args.seed)
    vocab = ["".join(r.choices(LETTERS, k=r.randint(2, 10))) for _ in range(8192)]
    # A pool of lines keeps generation fast; files draw lines from it at random, so
    # two files share almost nothing and each compresses like plain random text.
    pool = [(" ".join(r.choices(vocab, k=r.randint(4, 16))) + "\n").encode()
            for _ in range(args.pool)]
    dirs = [f"src/module{d:02d}" for d in range(args.dirs)]
    files: dict[str, list[bytes]] = {}

    def new_file(i: int) -> str:
        path = f"{r.choice(dirs)}/file{i:05d}.txt"
        nlines = r.randint(args.min_lines, args.max_lines)
        files[path] = r.choices(pool, k=nlines)
        return path

    out(b"reset refs/heads/main\n")
    commit_header("refs/heads/main", 0, "Initial import", None)
    for i in range(args.files):
        p = new_file(i)
        blob_inline(p, b"".join(files[p]))
    out(b"\n")

    next_id = args.files
    for c in range(1, args.commits + 1):
        commit_header("refs/heads/main", c, f"Change {c}: edit files", None)
        for p in r.sample(sorted(files), k=min(args.edits, len(files))):
            lines = files[p]
            # Replace a run of lines and append a few more.
            start = r.randrange(len(lines))
            run = r.randint(1, max(1, len(lines) // 20))
            lines[start:start + run] = r.choices(pool, k=run)
            lines.extend(r.choices(pool, k=r.randint(1, 10)))
            blob_inline(p, b"".join(lines))
        for _ in range(args.adds):
            p = new_file(next_id)
            next_id += 1
            blob_inline(p, b"".join(files[p]))
        out(b"\n")


def payload(args) -> None:
    r = random.Random(args.seed)
    commit_header("refs/heads/main", 0, "Add generated payload", args.parent)
    for i in range(args.files):
        blob_inline(f"payload/blob{i:04d}.bin", r.randbytes(args.size))
    out(b"\n")


def releases(args) -> None:
    out(b"reset refs/heads/main\n")
    for n in range(args.commits):
        commit_header("refs/heads/main", n, f"Release {n + 1}", None)
        blob_inline("VERSION", b"%d\n" % (n + 1))
        out(b"\n")


def main() -> None:
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    h = sub.add_parser("history")
    h.add_argument("--seed", type=int, default=75)
    h.add_argument("--files", type=int, default=2800)
    h.add_argument("--dirs", type=int, default=40)
    h.add_argument("--pool", type=int, default=300000)
    h.add_argument("--min-lines", type=int, default=150)
    h.add_argument("--max-lines", type=int, default=1100)
    h.add_argument("--commits", type=int, default=60)
    h.add_argument("--edits", type=int, default=40)
    h.add_argument("--adds", type=int, default=4)
    p = sub.add_parser("payload")
    p.add_argument("--parent", required=True)
    p.add_argument("--seed", type=int, default=50)
    p.add_argument("--files", type=int, default=200)
    p.add_argument("--size", type=int, default=256 * 1024)
    t = sub.add_parser("releases")
    t.add_argument("--commits", type=int, default=20000)
    args = ap.parse_args()
    {"history": history, "payload": payload, "releases": releases}[args.cmd](args)


if __name__ == "__main__":
    main()
