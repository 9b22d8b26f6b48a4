"""The reference-list part of the benchmark.

A repository with 20,000 tags and one branch, main. Through our daemon and through
OpenSSH + git-shell, each over git's protocol version 0 and version 2:
`git ls-remote origin refs/heads/main`, and `git fetch origin main` of one new commit
on main. In version 0 every command first receives the whole reference list; in
version 2 the client asks only for the references it wants.

Called by bench.py, whose helpers it gets as `h` (the harness module).
"""
from __future__ import annotations

import itertools
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

REPO_NAME = "releases"
TAGS = 20000
CACHE_VERSION = "1"
VERSIONS = ("0", "2")
TARGET = 0.2   # ours over v2 against OpenSSH over v0, ls-remote


def ensure_repo(h) -> Path:
    """bench/out/releases.git: main of TAGS commits, each tagged. Built once, then reused."""
    repo = h.OUT_DIR / f"{REPO_NAME}.git"
    stamp = h.OUT_DIR / f"{REPO_NAME}.version"
    if stamp.exists() and stamp.read_text().strip() == CACHE_VERSION and repo.exists():
        return repo
    h.log(f"generating the repository with {TAGS} tags (once; cached in bench/out)")
    h.OUT_DIR.mkdir(exist_ok=True)
    tmp = h.OUT_DIR / f"{REPO_NAME}.git.new"
    shutil.rmtree(tmp, ignore_errors=True)
    h.git("init", "-q", "--bare", "-b", "main", str(tmp))
    marks = h.OUT_DIR / f"{REPO_NAME}.marks"
    g = subprocess.Popen([sys.executable, str(h.BENCH_DIR / "lib" / "gen_repo.py"), "releases",
                          "--commits", str(TAGS)], stdout=subprocess.PIPE)
    fi = subprocess.run(["git", "-C", str(tmp), "fast-import", "--quiet",
                         f"--export-marks={marks}"], stdin=g.stdout, capture_output=True,
                        timeout=3600)
    g.stdout.close()
    if g.wait(timeout=60) != 0 or fi.returncode != 0:
        raise h.BenchError(f"fast-import failed: {fi.stderr.decode(errors='replace')}")
    # Written as packed-refs at once: twenty thousand loose ref files take minutes here.
    tags = []
    for line in marks.read_text().splitlines():
        mark, oid = line.split()
        tags.append(f"{oid} refs/tags/v{int(mark[1:]):05d}\n")
    packed = tmp / "packed-refs"
    packed.write_text("# pack-refs with: peeled fully-peeled sorted \n" + "".join(sorted(
        tags, key=lambda t: t.split()[1])))
    h.git("-C", str(tmp), "pack-refs", "--all")
    marks.unlink()
    tmp.rename(repo)
    stamp.write_text(CACHE_VERSION + "\n")
    return repo


def advance_main(h, repo: Path, n: int) -> str:
    """Adds one commit on main directly in the served repository; answers its name."""
    tree = h.git("-C", str(repo), "rev-parse", "main^{tree}").stdout.decode().strip()
    head = h.git("-C", str(repo), "commit-tree", tree, "-p", "main", "-m", f"new {n}",
                 env={**os.environ, "GIT_AUTHOR_NAME": "b", "GIT_AUTHOR_EMAIL": "b@b",
                      "GIT_COMMITTER_NAME": "b", "GIT_COMMITTER_EMAIL": "b@b"}
                 ).stdout.decode().strip()
    h.git("-C", str(repo), "update-ref", "refs/heads/main", head)
    return head


def fetch_medians(h, clients: dict, cases: list, flags: list, n: int, env, fails: dict) -> dict:
    """Per case the median time of `git fetch FLAGS origin main` of one commit added just
    before; failures are counted into `fails`."""
    times = {c: [] for c in cases}
    deadline = time.monotonic() + 600
    for rep in range(n + 1):   # the first round warms up and is not counted
        if time.monotonic() > deadline or h.STOP.is_set():
            h.log("fetch time budget reached")
            break
        for name, version in cases:
            served, client = clients[name]
            head = advance_main(h, served, rep)
            cmd = ["git", "-c", "core.fsync=none", "-c", f"protocol.version={version}", "-C",
                   str(client), "fetch", "-q", *flags, "origin", "main"]
            dt, rc, err = h.timed(cmd, env, timeout=120)
            got = h.git("-C", str(client), "rev-parse", "FETCH_HEAD", check=False)
            if rc == 0 and got.stdout.decode().strip() == head:
                if rep > 0:
                    times[(name, version)].append(dt)
            else:
                fails[(name, version)] += 1
                h.log(f"{name} v{version}: fetch failed ({rc}): {h.first_error(err)}")
    return {c: h.med(v) for c, v in times.items()}


def fmt_ms(v) -> str:
    return "-" if v is None else f"{v * 1000:.1f}"


def ratio(a, b) -> str:
    return "-" if a is None or not b else f"{a / b:.3f}"


def bench_refs(h, world, servers: list, res) -> None:
    q = world.quick
    n_lat = 10 if q else 30
    n_fetch = 3 if q else 10
    src = ensure_repo(h)
    env = world.env
    # Where each side's copy lies and the URL its client fetches from; "local" is the
    # local pipe (git-upload-pack started by the client itself), the floor.
    local = world.work / "local" / f"{REPO_NAME}.git"
    sides = {"local": (local, str(local))}
    for s in servers:
        sides[s.name] = (s.repo_dir / f"{REPO_NAME}.git", s.url(REPO_NAME))
    clients = {}
    for name, (served, url) in sides.items():
        served.parent.mkdir(parents=True, exist_ok=True)
        h.install_repo(src, served, h.SSHD_USER if name == "sshd" else None)
        # The client's repository, cloned once (not measured): it knows every tag.
        client = world.work / "refs-clients" / name
        shutil.rmtree(client, ignore_errors=True)
        h.git("clone", "-q", "--bare", "--no-local", url, str(client), env=env, timeout=600)
        h.git("-C", str(client), "config", "remote.origin.fetch",
              "+refs/heads/*:refs/remotes/origin/*")
        clients[name] = (served, client)
    cases = list(itertools.product(list(sides), VERSIONS))
    gitc = ["git", "-c", "core.fsync=none"]

    def lsr_fn(name, version, args):
        cmd = gitc + ["-c", f"protocol.version={version}", "-C", str(clients[name][1]),
                      "ls-remote", *args]

        def fn():
            dt, rc, err = h.timed(cmd, env, timeout=60)
            if rc != 0:
                h.log(f"{name} v{version}: ls-remote exited {rc}: {h.first_error(err)}")
            return dt, rc == 0
        return fn

    lsr, fails = {}, {c: 0 for c in cases}
    # git's ls-remote sends no ref-prefix for a pattern (it matches the end of a name), so
    # in version 2 too it asks for every reference; --heads asks for refs/heads/ only.
    for args in (["origin", "refs/heads/main"], ["--heads", "origin", "main"]):
        h.log(f"reference list: ls-remote {' '.join(args)}, {n_lat} per case")
        r = h.sequential({c: lsr_fn(*c, args) for c in cases}, n_lat, budget=600)
        lsr[args[0]] = {c: h.med(v) for c, v in r["times"].items()}
        for c in cases:
            fails[c] += r["fails"][c]

    fetched = {}
    for flags in ([], ["--no-tags"]):
        h.log(f"reference list: fetch {' '.join(flags + ['origin', 'main'])} of one new commit, "
              f"{n_fetch} per case")
        fetched[tuple(flags)] = fetch_medians(h, clients, cases, flags, n_fetch, env, fails)

    cols = [("sshd", "0"), ("sshd", "2"), ("ours", "0"), ("ours", "2"), ("local", "0"),
            ("local", "2")]
    hdr = (f"{'reference list, ' + str(TAGS) + ' tags':<52} {'SSH v0':>8} {'SSH v2':>8} "
           f"{'ours v0':>8} {'ours v2':>8} {'local v0':>8} {'local v2':>8} {'ours2/SSH0':>10} "
           f"{'ours2/ours0':>11} {'ours0/SSH0':>10} {'ours2/SSH2':>10} {'ours2/loc2':>10}")
    lines = [hdr, "-" * len(hdr)]
    for title, vals in ((f"ls-remote origin refs/heads/main (ms, median of {n_lat})",
                         lsr["origin"]),
                        (f"ls-remote --heads origin main (ms, median of {n_lat})",
                         lsr["--heads"]),
                        (f"fetch origin main, 1 new commit (ms, median of {n_fetch})",
                         fetched[()]),
                        (f"fetch --no-tags, the same (ms, median of {n_fetch})",
                         fetched[("--no-tags",)])):
        g = lambda name, v: vals.get((name, v))  # noqa: E731
        lines.append(
            f"{title:<52} " + " ".join(f"{fmt_ms(g(*c)):>8}" for c in cols) +
            f" {ratio(g('ours', '2'), g('sshd', '0')):>10} {ratio(g('ours', '2'), g('ours', '0')):>11}"
            f" {ratio(g('ours', '0'), g('sshd', '0')):>10} {ratio(g('ours', '2'), g('sshd', '2')):>10}"
            f" {ratio(g('ours', '2'), g('local', '2')):>10}")
        res.rows.append(dict(metric="refs", title=title, unit="s",
                             values={f"{n} v{v}": x for (n, v), x in vals.items()}))
    o2, s0 = lsr["origin"].get(("ours", "2")), lsr["origin"].get(("sshd", "0"))
    met = "-" if o2 is None or not s0 else ("met" if o2 / s0 <= TARGET else "NOT met")
    lines.append(f"target: ls-remote ours v2 <= {TARGET} x OpenSSH v0: {met}")
    bad = {f"{n} v{v}": fails[c] for c in cases for n, v in [c] if fails[c]}
    if bad:
        lines.append("failures: " + ", ".join(f"{k} {v}" for k, v in bad.items()))
    res.sections.append("\n".join(lines))
