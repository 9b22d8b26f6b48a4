#!/usr/bin/env python3
"""Held git commands: N `git-upload-pack` commands running at once, each on its own SSH
connection and waiting for its client's wants, through our daemon and through OpenSSH's sshd +
git-shell in one run: the daemon's threads, its PSS per running command and the latency of
fresh logins beside them. Started by bench/run.sh --held.

The commands come from scale_client.py processes (asyncssh) with --command: each connection
runs the command, reads the reference advertisement and then sends nothing. Levels are climbed
one after the other: each opens only the commands it adds to the previous one.
"""
from __future__ import annotations

import os
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench as b  # noqa: E402
import scale_bench as sc  # noqa: E402

DESCRIPTORS_PER_COMMAND = 5   # the daemon's: socket, three pipes, the child's handle
LOGIN_TIMEOUT = 15            # seconds for one fresh login under load
LOGIN_BUDGET = 90             # no fresh login starts later than this into a measurement
TARGET_LEVEL = 3000
TARGET_LOGIN_RATIO = 2.0
# Memory left free when a level is opened. What a command costs (daemon and git) is guessed
# for the first level (OpenSSH: two sshd processes and git) and measured for the later ones.
MEMORY_RESERVE_KB = 4 * 2**20
FIRST_GUESS_KB = {"ours": 2 * 1024, "sshd": 6 * 1024}


def target_threads() -> int:
    return 2 * (os.cpu_count() or 1) + 20


def open_limit(server: str, count: int) -> float:
    """Time allowed for opening `count` commands: 1 minute, plus 20 ms each for ours or 100 ms
    each for OpenSSH, which starts two processes per login (besides git)."""
    return 60 + (0.1 if server == "sshd" else 0.02) * count


def command_for(srv: b.Server) -> str:
    """The command line git's client sends for the served repository's URL (a path starting
    with /~ loses its slash)."""
    path = f"{srv.repo_path}/{b.REPO_NAME}.git"
    return f"git-upload-pack '{path.removeprefix('/') if path.startswith('/~') else path}'"


def make_repo(world: b.World) -> Path:
    """A small repository (main of 20 commits): the advertisement is all that is read."""
    repo = world.work / "held-src.git"
    b.git("init", "-q", "--bare", "-b", "main", str(repo))
    gen = subprocess.Popen([sys.executable, str(b.BENCH_DIR / "lib" / "gen_repo.py"),
                            "releases", "--commits", "20"], stdout=subprocess.PIPE)
    b.run(["git", "-C", str(repo), "fast-import", "--quiet"], stdin=gen.stdout)
    gen.stdout.close()
    if gen.wait(timeout=60) != 0:
        raise b.BenchError("gen_repo.py releases failed")
    return repo


def serve_repo(src: Path, srv: b.Server) -> None:
    owner = b.SSHD_USER if srv.name == "sshd" else None
    b.install_repo(src, srv.repo_dir / f"{b.REPO_NAME}.git", owner)


def mem_available_kb() -> int:
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1])
    return 0


# ---------------------------------------------------------------------------
# Measurements
# ---------------------------------------------------------------------------

def exe(pid: int) -> str | None:
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


@dataclass
class Usage:
    daemon: sc.Usage   # the server's own processes: for OpenSSH its per-connection ones too
    git: int           # other processes below it: git-shell and git
    tree_pss_kb: int   # PSS of all of them


def usage(pid: int) -> Usage:
    """The daemon's processes are those running the server's own program; the others below
    it are the git commands (git-shell execs git)."""
    program = exe(pid)
    procs = b.descendants(pid)
    own = [p for p in procs if exe(p) == program]
    daemon = sc.usage_of(own)
    others = set(procs) - set(own)
    return Usage(daemon, len(others), daemon.pss_kb + sum(b.pss_kb(p) for p in others))


@dataclass
class Row:
    server: str
    asked: int
    held: int
    open_s: float | None
    use: Usage
    per_cmd_kb: float | None
    login_ms: float | None
    login_ok: int
    login_tried: int
    note: str = ""


def open_level(clients: sc.Clients, srv: b.Server, need: int, level: int) -> tuple[dict, float]:
    limit = open_limit(srv.name, need)
    b.log(f"{srv.name}: starting {need} more commands for {level} (at most {limit:.0f} s)")
    t0 = time.monotonic()
    opened = clients.open(need, limit)
    return opened, time.monotonic() - t0


def measure(world: b.World, srv: b.Server, clients: sc.Clients, level: int, base: Usage,
            opened: dict, open_s: float) -> Row:
    time.sleep(sc.SETTLE)
    held = clients.held()
    use = usage(srv.proc.pid)
    b.log(f"{srv.name}: {held} running; daemon {use.daemon.threads} threads, PSS "
          f"{use.daemon.pss_kb / 1024:.1f} MB; {use.git} git processes; {sc.LOGINS} fresh logins")
    login_ms, login_ok, login_failed = sc.logins(world, srv, warmup=0, timeout=LOGIN_TIMEOUT,
                                                 budget=LOGIN_BUDGET)
    note = (f"all processes below the server {use.tree_pss_kb / 1024:.0f} MB PSS; clients: PSS "
            f"{clients.pss_kb() / 1024:.0f} MB, CPU {clients.cpu_s():.1f} s in all")
    if opened["failed"] or opened["not_tried"]:
        note += (f"; {opened['failed']} failed, {opened['not_tried']} not tried in time: "
                 f"{opened['errors']}")
    per_cmd = (use.daemon.pss_kb - base.daemon.pss_kb) / held if held else None
    return Row(srv.name, level, held, open_s, use, per_cmd, login_ms, login_ok,
               login_ok + login_failed, note)


def room_for(srv: b.Server, added: int, per_cmd_kb: float) -> bool:
    """Whether `added` more commands leave MEMORY_RESERVE_KB free on this shared machine."""
    avail = mem_available_kb()
    if avail - added * per_cmd_kb >= MEMORY_RESERVE_KB:
        return True
    b.log(f"{srv.name}: {added} more commands at about {per_cmd_kb / 1024:.1f} MB each would "
          f"leave less than {MEMORY_RESERVE_KB >> 20} GiB of the {avail >> 20} GiB available; "
          f"no higher level")
    return False


def climb(world: b.World, srv: b.Server, levels: list[int], n_clients: int) -> list[Row]:
    """Measures `srv` unloaded, then at each level; stops at a level not reached."""
    b.log(f"{srv.name}: {sc.LOGINS} fresh logins without load")
    quiet_ms, quiet_ok, quiet_failed = sc.logins(world, srv, warmup=3)
    time.sleep(sc.SETTLE)
    base = usage(srv.proc.pid)
    rows = [Row(srv.name, 0, 0, None, base, None, quiet_ms, quiet_ok, quiet_ok + quiet_failed)]
    clients = sc.Clients(world, srv, n_clients, command_for(srv))
    try:
        held, cost_kb = 0, FIRST_GUESS_KB[srv.name]
        for level in levels:
            if b.STOP.is_set() or not room_for(srv, level - held, cost_kb):
                break
            opened, open_s = open_level(clients, srv, level - held, level)
            row = measure(world, srv, clients, level, base, opened, open_s)
            rows.append(row)
            if row.held < level * 0.99:
                b.log(f"{srv.name}: {level} not reached, no higher level")
                break
            cost_kb = (row.use.tree_pss_kb - base.tree_pss_kb) / row.held
            held = row.held
    finally:
        b.log(f"{srv.name}: closing the held commands")
        clients.close()
    return rows


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def label(server: str) -> str:
    return "ours" if server == "ours" else "OpenSSH"


def quiet_ms(rows: list[Row], server: str) -> float | None:
    return next((r.login_ms for r in rows if r.server == server and r.asked == 0), None)


def login_ratio(rows: list[Row], r: Row) -> float | None:
    q = quiet_ms(rows, r.server)
    return r.login_ms / q if r.asked and r.login_ms and q else None


def table(rows: list[Row]) -> list[str]:
    hdr = (f"{'server':<8} {'level':>6} {'running':>7} {'open s':>7} {'git':>5} {'procs':>6} "
           f"{'threads':>8} {'PSS MB':>8} {'kB/cmd':>8} {'login ms':>9} {'ok/tried':>8} "
           f"{'x unloaded':>10}")
    lines = [hdr, "-" * len(hdr)]
    for r in rows:
        d = r.use.daemon
        level = "idle" if r.asked == 0 else str(r.asked)
        lines.append(f"{label(r.server):<8} {level:>6} {r.held:>7} {sc.fmt(r.open_s, '.1f'):>7} "
                     f"{r.use.git:>5} {d.processes:>6} {d.threads:>8} {d.pss_kb / 1024:>8.1f} "
                     f"{sc.fmt(r.per_cmd_kb, '.1f'):>8} {sc.fmt(r.login_ms, '.1f'):>9} "
                     f"{r.login_ok:>4}/{r.login_tried:<3} "
                     f"{sc.fmt(login_ratio(rows, r), '.2f'):>10}")
    return lines


def ratio(a, c) -> str:
    return sc.fmt(a / c if a is not None and c else None, ".3f")


def comparison(rows: list[Row]) -> list[str]:
    """ours / OpenSSH at each level both reached."""
    sshd = {r.asked: r for r in rows if r.server == "sshd" and r.asked}
    lines = []
    for o in (r for r in rows if r.server == "ours" and r.asked in sshd):
        s = sshd[o.asked]
        lines.append(f"  at {o.asked}: threads {ratio(o.use.daemon.threads, s.use.daemon.threads)}"
                     f", daemon PSS per command {ratio(o.per_cmd_kb, s.per_cmd_kb)}, fresh "
                     f"login {ratio(o.login_ms, s.login_ms)} (x unloaded: ours "
                     f"{sc.fmt(login_ratio(rows, o), '.2f')}, OpenSSH "
                     f"{sc.fmt(login_ratio(rows, s), '.2f')})")
    return ["ours / OpenSSH:"] + (lines or ["  no level measured on both"])


def verdicts(rows: list[Row]) -> list[str]:
    ours = [r for r in rows if r.server == "ours" and r.asked]
    if not ours:
        return ["targets: our daemon was not measured"]
    at = next((r for r in ours if r.asked == TARGET_LEVEL), None)
    threads = ", ".join(f"{r.use.daemon.threads} at {r.asked}" for r in ours)
    logins = ", ".join(f"{sc.fmt(login_ratio(rows, r), '.2f')} at {r.asked} "
                       f"({r.login_ok} of {r.login_tried} ok)" for r in ours)
    running = ", ".join(f"{r.held} of {r.asked}" for r in ours)

    def line(title: str, figures: str, met) -> str:
        verdict = "not measured" if at is None else ("met" if met(at) else "not met")
        return f"  {title:<56} {verdict:<12} {figures}"

    def logins_met(r: Row) -> bool:
        x = login_ratio(rows, r)
        return r.login_ok == sc.LOGINS and x is not None and x <= TARGET_LOGIN_RATIO

    return [
        f"targets (ours, at {TARGET_LEVEL} running commands):",
        line(f"{TARGET_LEVEL} commands running", running, lambda r: r.held >= TARGET_LEVEL),
        line(f"daemon threads <= 2 x cores + 20 = {target_threads()}", threads,
             lambda r: r.use.daemon.threads <= target_threads()),
        line(f"fresh login median <= {TARGET_LOGIN_RATIO:g} x unloaded", logins, logins_met),
    ]


def report(rows: list[Row], levels: list[int], n_clients: int, nofile: int) -> str:
    head = (f"taskoro-git-sshd held git commands {time.strftime('%Y-%m-%d %H:%M:%S %Z')}; load "
            f"average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs; levels "
            f"{','.join(map(str, levels))}; each a git-upload-pack waiting for its client's "
            f"wants on its own connection; {n_clients} asyncssh client process(es), "
            f"{sc.CONCURRENCY} starting at once, from {sc.SOURCES[0]}-{sc.SOURCES[-1]}; "
            f"RLIMIT_NOFILE {nofile}")
    legend = ("git: processes below the server that are not the server's program (git-shell, "
              "git); procs, threads, PSS: the daemon's own processes (OpenSSH: sshd, with its "
              "two per connection); kB/cmd: their PSS above the idle figure per running "
              "command")
    notes = [f"  {label(r.server)} {r.asked}: {r.note}" for r in rows if r.asked and r.note]
    return "\n".join([head, legend, ""] + table(rows) + [""] + comparison(rows) + [""] +
                     verdicts(rows) + (["", "notes:"] + notes if notes else []))


def main() -> int:
    args, levels, procs, world = sc.level_run("1000,3000")
    work = world.work
    nofile = sc.raise_descriptor_limit(levels, DESCRIPTORS_PER_COMMAND)
    n_clients = os.cpu_count() or 1   # client processes, one per core
    rows: list[Row] = []
    try:
        b.make_keys(work)
        src = make_repo(world)
        if args.daemon:
            # Caps on connections not logged in out of the way, as in the scale part.
            ours = b.start_ours(world, args.daemon, extra=(
                "--max-startups", str(max(levels)), "--per-source-max-startups", "0"))
            serve_repo(src, ours)
            rows += climb(world, ours, levels, n_clients)
            procs.stop(ours.proc, wait=60)
        if not b.STOP.is_set():
            sshd = b.start_sshd(world, tag="-held", max_startups=str(2 * sc.CONCURRENCY))
            serve_repo(src, sshd)
            rows += climb(world, sshd, levels, n_clients)
        b.save_report("held", report(rows, levels, n_clients, nofile) + "\n")
        return 0
    finally:
        procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
