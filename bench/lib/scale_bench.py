#!/usr/bin/env python3
"""Idle connections at scale: our daemon holding 1,000, 5,000 and 20,000 idle authenticated
connections (OpenSSH's sshd at 1,000 beside it), with its threads, its memory per connection
and the latency of fresh logins at each level. Started by bench/run.sh --scale.

The connections come from scale_client.py processes (asyncssh), spread over the source
addresses 127.0.0.2 to 127.0.0.9 so that no address runs out of ports. Levels are climbed one
after the other: each opens only the connections it adds to the previous one.
"""
from __future__ import annotations

import argparse
import json
import os
import queue
import resource
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench as b  # noqa: E402

CLIENT = Path(__file__).resolve().parent / "scale_client.py"
SOURCES = [f"127.0.0.{i}" for i in range(2, 10)]
CONCURRENCY = 200          # connections being opened at once, over all client processes
LOGINS = 20                # fresh ssh -T logins per measurement
SETTLE = 3.0               # seconds between the last open and the measurement
SSHD_LEVEL = 1000
TARGET_HELD = 20000
TARGET_PSS_KB = 40
TARGET_LOGIN_RATIO = 2.0


def open_limit(server: str, count: int) -> float:
    """Time allowed for opening `count` connections: 1 minute, plus 12 ms each for ours (20,000
    from nothing: 5 minutes) or 100 ms each for OpenSSH, which starts processes per login."""
    return 60 + (0.1 if server == "sshd" else 0.012) * count


def target_threads() -> int:
    return 2 * (os.cpu_count() or 1) + 16


def raise_descriptor_limit(levels: list[int], per_connection: int = 1) -> int:
    """Servers and clients started from here inherit a limit with room for the largest level
    (each client holds its connections, the daemon `per_connection` descriptors for each).
    Raising the hard limit takes CAP_SYS_RESOURCE, which a container may lack: then the hard
    limit is what there is."""
    need = per_connection * max(levels)
    want = 2 * need + 16384
    nr_open = int(Path("/proc/sys/fs/nr_open").read_text())
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = min(max(want, soft), nr_open)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, max(limit, hard)))
    except (ValueError, OSError):
        limit = hard
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if need + 100 > limit:
        b.log(f"RLIMIT_NOFILE stays at {limit} (raising the hard limit needs CAP_SYS_RESOURCE): "
              f"the daemon runs out of descriptors below {max(levels)} connections")
    return limit


# ---------------------------------------------------------------------------
# Client processes holding the connections
# ---------------------------------------------------------------------------

class Client:
    """One scale_client.py process; its answers are read on a thread of their own so that a
    client that dies or hangs cannot hold the harness beyond a time limit."""

    def __init__(self, world: b.World, srv: b.Server, index: int, sources: list[str],
                 concurrency: int, known_hosts: Path, command: str | None):
        self.index = index
        err = open(world.work / f"scale-client-{srv.name}-{index}.log", "ab")
        self.proc = world.procs.start(
            ["/usr/bin/python3", str(CLIENT), "--port", str(srv.port), "--user", srv.user,
             "--key", str(world.client_key), "--known-hosts", str(known_hosts),
             "--sources", ",".join(sources), "--concurrency", str(concurrency)] +
            (["--command", command] if command else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        err.close()
        self.answers: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            try:
                self.answers.put(json.loads(line))
            except ValueError:
                b.log(f"client {self.index}: {line.decode(errors='replace').strip()}")
        self.answers.put(None)

    def send(self, command: str) -> None:
        try:
            self.proc.stdin.write(command.encode() + b"\n")
            self.proc.stdin.flush()
        except OSError:
            pass   # a dead client answers None below

    def answer(self, timeout: float) -> dict | None:
        try:
            return self.answers.get(timeout=timeout)
        except queue.Empty:
            return None

    def close(self, world: b.World) -> None:
        """The end of its input lets the client close its connections in order; on a signal
        it is stopped at once (its kernel closes the sockets)."""
        if not b.STOP.is_set():
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                pass
        world.procs.stop(self.proc)


class Clients:
    """The client processes for one server; the sources and the concurrency are divided
    among them. With `command` every connection runs it (see scale_client.py)."""

    def __init__(self, world: b.World, srv: b.Server, count: int, command: str | None = None):
        known_hosts = world.work / f"known_hosts-{srv.name}-scale"
        host_key = "sshd_host_ed25519" if srv.name == "sshd" else "ours_host_ed25519"
        known_hosts.write_text(f"[127.0.0.1]:{srv.port} "
                               f"{(world.work / f'{host_key}.pub').read_text()}")
        count = max(1, min(count, len(SOURCES)))
        self.world = world
        self.clients = [Client(world, srv, i, SOURCES[i::count], max(1, CONCURRENCY // count),
                               known_hosts, command) for i in range(count)]

    def _ask_all(self, commands: list[str], timeout: float) -> list[dict]:
        for client, command in zip(self.clients, commands):
            client.send(command)
        deadline = time.monotonic() + timeout
        out = []
        for client in self.clients:
            a = client.answer(max(0.1, deadline - time.monotonic()))
            if a is None:
                b.log(f"client {client.index} gave no answer (see its log in the work directory)")
                a = {}
            out.append(a)
        return out

    def open(self, count: int, limit: float) -> dict:
        n = len(self.clients)
        shares = [count // n + (1 if i < count % n else 0) for i in range(n)]
        answers = self._ask_all([f"open {s} {limit:.0f}" for s in shares], limit + 60)
        errors: dict[str, int] = {}
        for a in answers:
            for k, v in a.get("errors", {}).items():
                errors[k] = errors.get(k, 0) + v
        return {"opened": sum(a.get("opened", 0) for a in answers),
                "failed": sum(a.get("failed", 0) for a in answers),
                "not_tried": sum(a.get("not_tried", 0) for a in answers),
                "errors": errors}

    def held(self) -> int:
        return sum(a.get("held", 0) for a in self._ask_all(["count"] * len(self.clients), 30))

    def pss_kb(self) -> int:
        return sum(b.pss_kb(c.proc.pid) for c in self.clients)

    def cpu_s(self) -> float:
        """CPU time the client processes have used, to tell whether they set the pace."""
        return sum(cpu_s(c.proc.pid) for c in self.clients)

    def close(self) -> None:
        for c in self.clients:
            c.close(self.world)


# ---------------------------------------------------------------------------
# Measurements
# ---------------------------------------------------------------------------

def cpu_s(pid: int) -> float:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return 0.0
    utime, stime = stat[stat.rindex(")") + 2:].split()[11:13]
    return (int(utime) + int(stime)) / os.sysconf("SC_CLK_TCK")


@dataclass
class Usage:
    processes: int
    threads: int
    pss_kb: int


def usage(pid: int) -> Usage:
    """Processes, threads and PSS of a server and all its descendants."""
    return usage_of(b.descendants(pid))


def usage_of(procs: list[int]) -> Usage:
    threads = 0
    for p in procs:
        try:
            threads += len(os.listdir(f"/proc/{p}/task"))
        except OSError:
            pass
    return Usage(len(procs), threads, sum(b.pss_kb(p) for p in procs))


@dataclass
class Row:
    server: str
    asked: int
    held: int
    open_s: float | None
    use: Usage
    per_conn_kb: float | None
    login_ms: float | None
    login_ok: int
    note: str = ""


def logins(world: b.World, srv: b.Server, warmup: int, timeout: float = 30,
           budget: float = 300) -> tuple[float | None, int, int]:
    """Median (ms), count of successful and count of failed fresh `ssh -T` logins from
    127.0.0.1; each login gets `timeout` seconds, and none starts after `budget`."""
    r = b.sequential({srv.name: b.session_fn(world, srv, timeout)}, LOGINS, budget=budget,
                     warmup=warmup)
    times = r["times"][srv.name]
    return (b.med(times) * 1000 if times else None), len(times), r["fails"][srv.name]


def climb(world: b.World, srv: b.Server, levels: list[int], n_clients: int) -> list[Row]:
    """Measures `srv` unloaded, then at each level; stops climbing at a level not reached."""
    b.log(f"{srv.name}: {LOGINS} fresh logins without load")
    quiet_ms, quiet_ok, _ = logins(world, srv, warmup=3)
    time.sleep(SETTLE)
    base = usage(srv.proc.pid)
    rows = [Row(srv.name, 0, 0, None, base, None, quiet_ms, quiet_ok)]
    clients = Clients(world, srv, n_clients)
    try:
        held = 0
        for level in levels:
            if b.STOP.is_set():
                break
            need = level - held
            limit = open_limit(srv.name, need)
            b.log(f"{srv.name}: opening {need} connections for {level} "
                  f"(at most {limit:.0f} s)")
            t0 = time.monotonic()
            opened = clients.open(need, limit)
            open_s = time.monotonic() - t0
            time.sleep(SETTLE)
            held = clients.held()
            use = usage(srv.proc.pid)
            b.log(f"{srv.name}: {held} held; {use.threads} threads, "
                  f"PSS {use.pss_kb / 1024:.1f} MB; {LOGINS} fresh logins")
            login_ms, login_ok, _ = logins(world, srv, warmup=0)
            note = (f"clients: PSS {clients.pss_kb() / 1024:.0f} MB, "
                    f"CPU {clients.cpu_s():.1f} s in all")
            if opened["failed"] or opened["not_tried"]:
                note += (f"; {opened['failed']} failed, {opened['not_tried']} not tried in "
                         f"time: {opened['errors']}")
            rows.append(Row(srv.name, level, held, open_s, use,
                            (use.pss_kb - base.pss_kb) / held if held else None,
                            login_ms, login_ok, note))
            if held < level * 0.99:
                b.log(f"{srv.name}: {level} not reached, no higher level")
                break
    finally:
        b.log(f"{srv.name}: closing the held connections")
        clients.close()
    return rows


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def fmt(v, spec: str) -> str:
    return "-" if v is None else format(v, spec)


def table(rows: list[Row]) -> list[str]:
    hdr = (f"{'server':<8} {'level':>6} {'held':>6} {'open s':>7} {'procs':>6} "
           f"{'threads':>8} {'PSS MB':>8} {'kB/conn':>8} {'login ms':>9} {'ok':>5} "
           f"{'x unloaded':>10}")
    lines = [hdr, "-" * len(hdr)]
    quiet = {}
    for r in rows:
        if r.asked == 0:
            quiet[r.server] = r.login_ms
        q = quiet.get(r.server)
        ratio = r.login_ms / q if r.asked and r.login_ms and q else None
        label = "ours" if r.server == "ours" else "OpenSSH"
        level = "idle" if r.asked == 0 else str(r.asked)
        lines.append(f"{label:<8} {level:>6} {r.held:>6} {fmt(r.open_s, '.1f'):>7} "
                     f"{r.use.processes:>6} {r.use.threads:>8} {r.use.pss_kb / 1024:>8.1f} "
                     f"{fmt(r.per_conn_kb, '.1f'):>8} {fmt(r.login_ms, '.1f'):>9} "
                     f"{r.login_ok:>2}/{LOGINS:<2} {fmt(ratio, '.2f'):>10}")
    return lines


def verdicts(rows: list[Row], nofile: int) -> list[str]:
    ours = [r for r in rows if r.server == "ours" and r.asked]
    if not ours:
        return ["targets: our daemon was not measured"]
    quiet = next((r.login_ms for r in rows if r.server == "ours" and r.asked == 0), None)

    def line(title: str, figures: str, met: bool) -> str:
        return f"  {title:<50} {'met' if met else 'not met':<8} {figures}"

    most = max(r.held for r in ours)
    held_fig = f"{most} at most"
    if nofile < TARGET_HELD + 100:
        held_fig += f" (RLIMIT_NOFILE {nofile} here: too few descriptors for {TARGET_HELD})"
    threads = ", ".join(f"{r.use.threads} at {r.asked}" for r in ours)
    per_conn = ", ".join(f"{fmt(r.per_conn_kb, '.1f')} at {r.asked}" for r in ours)
    ratios = [r.login_ms / quiet if r.login_ms and quiet else None for r in ours]
    logins_fig = ", ".join(f"{fmt(x, '.2f')} at {r.asked}" for x, r in zip(ratios, ours))
    return [
        "targets (ours):",
        line(f"idle connections held >= {TARGET_HELD}", held_fig, most >= TARGET_HELD),
        line(f"daemon threads while idle <= 2 x cores + 16 = {target_threads()}", threads,
             all(r.use.threads <= target_threads() for r in ours)),
        line(f"PSS per idle connection <= {TARGET_PSS_KB} kB", per_conn,
             all(r.per_conn_kb is not None and r.per_conn_kb <= TARGET_PSS_KB for r in ours)),
        line(f"fresh login median <= {TARGET_LOGIN_RATIO:g} x unloaded", logins_fig,
             all(x is not None and x <= TARGET_LOGIN_RATIO for x in ratios)),
    ]


def report(rows: list[Row], levels: list[int], n_clients: int, nofile: int) -> str:
    head = (f"taskoro-git-sshd scale benchmark {time.strftime('%Y-%m-%d %H:%M:%S %Z')}; load "
            f"average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs; levels "
            f"{','.join(map(str, levels))}; {n_clients} asyncssh client process(es), "
            f"{CONCURRENCY} opening at once, from {SOURCES[0]}-{SOURCES[-1]}; "
            f"RLIMIT_NOFILE {nofile}")
    notes = [f"  {'ours' if r.server == 'ours' else 'OpenSSH'} {r.asked}: {r.note}"
             for r in rows if r.asked and r.note]
    return "\n".join([head, ""] + table(rows) + [""] + verdicts(rows, nofile) +
                     (["", "notes:"] + notes if notes else []))


def level_run(default_levels: str):
    """The command line of a part that climbs levels (--work, --daemon, --levels), and the world
    it runs in: (args, levels, procs, world)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, type=Path)
    ap.add_argument("--daemon", type=Path, default=None)
    ap.add_argument("--levels", default=default_levels)
    args = ap.parse_args()
    levels = sorted({int(x) for x in args.levels.split(",") if x.strip()})
    if not levels or levels[0] <= 0:
        ap.error(f"--levels takes positive counts, e.g. {default_levels}")

    b.stop_on_signals()

    work = args.work.resolve()
    os.chmod(work, 0o755)   # the sshd user reads its key file and home below it
    procs = b.Procs(work)
    return args, levels, procs, b.World(work, procs, quick=False)


def main() -> int:
    args, levels, procs, world = level_run("1000,5000,20000")
    work = world.work
    nofile = raise_descriptor_limit(levels)
    n_clients = os.cpu_count() or 1   # client processes, one per core
    rows: list[Row] = []
    try:
        b.make_keys(work)
        if args.daemon:
            # Caps on connections not logged in out of the way: the client opens CONCURRENCY
            # at once from few addresses.
            ours = b.start_ours(world, args.daemon, extra=(
                "--max-startups", str(max(levels)), "--per-source-max-startups", "0"))
            rows += climb(world, ours, levels, n_clients)
            procs.stop(ours.proc, wait=60)
        if not b.STOP.is_set():
            sshd_level = min(SSHD_LEVEL, levels[0])
            sshd = b.start_sshd(world, tag="-scale", max_startups=str(2 * CONCURRENCY))
            rows += climb(world, sshd, [sshd_level], n_clients)
        b.save_report("scale", report(rows, levels, n_clients, nofile) + "\n")
        return 0
    finally:
        procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
