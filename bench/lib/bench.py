#!/usr/bin/env python3
"""Benchmark harness: taskoro-git-sshd against OpenSSH's sshd + git-shell on loopback.

Started by bench/run.sh, which owns the temporary directory and the EXIT trap. This
script builds the world inside that directory, starts both servers, runs the selected
measurements, prints the table and stops everything it started (also on errors and
signals). Every process it starts has its pid written to WORK/pids so that the trap in
run.sh can stop whatever is left.
"""
from __future__ import annotations

import argparse
import concurrent.futures as cf
import json
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import refs_bench

BENCH_DIR = Path(__file__).resolve().parent.parent
REPO_ROOT = BENCH_DIR.parent
OUT_DIR = BENCH_DIR / "out"

SSHD_USER = "taskorobench"
SPACE_KEY = "bench"
PROJECT_KEY = "BENCH"
REPO_NAME = "synthetic"
PUSH_NAME = "pushtarget"
KEX = "curve25519-sha256"
# The same exchange under its older name too, as daemons built before it took the RFC
# name knew only that one; each server picks the first it knows.
CLIENT_KEX = "curve25519-sha256,curve25519-sha256@libssh.org"

# Version of the cached repositories: bump when gen_repo.py's output changes.
CACHE_VERSION = "1"

TARGETS = {
    # metric: (direction, value, against)  direction '<=' lower is better
    "session_latency": ("<=", 0.3, "sshd"),
    "session_throughput": (">=", 2.5, "sshd"),
    "idle_memory": ("<=", 0.1, "sshd"),
    "clone": ("<=", 1.05, "local"),
    "push": ("<=", 1.05, "local"),
    "lsremote_latency": ("<=", 0.3, "sshd"),
    "lsremote_throughput": (">=", 2.5, "sshd"),
}


# Set on SIGTERM/SIGINT/SIGHUP: worker threads stop taking new runs.
STOP = threading.Event()


def log(msg: str) -> None:
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


def run(cmd, timeout=120, check=True, **kw) -> subprocess.CompletedProcess:
    p = subprocess.run(cmd, timeout=timeout, capture_output=True, **kw)
    if check and p.returncode != 0:
        raise BenchError(f"{' '.join(map(str, cmd))} exited {p.returncode}: "
                         f"{p.stderr.decode(errors='replace').strip()[-2000:]}")
    return p


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_banner(port: int, limit: float = 30.0) -> bool:
    """Waits until an SSH identification line is read on 127.0.0.1:port."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.settimeout(2)
                if s.recv(256).startswith(b"SSH-"):
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


# ---------------------------------------------------------------------------
# Processes started by the harness
# ---------------------------------------------------------------------------

class Procs:
    """Keeps every long-running process we start, and its pid in WORK/pids."""

    def __init__(self, work: Path):
        self.pidfile = work / "pids"
        self.lock = threading.Lock()
        self.procs: list[subprocess.Popen] = []

    def start(self, cmd, **kw) -> subprocess.Popen:
        p = subprocess.Popen(cmd, **kw)
        with self.lock:
            self.procs.append(p)
            with open(self.pidfile, "a") as f:
                f.write(f"{p.pid}\n")
        return p

    def stop(self, p: subprocess.Popen, sig=signal.SIGTERM, wait: float = 10.0) -> None:
        if p.poll() is None:
            try:
                p.send_signal(sig)
                p.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)
            except ProcessLookupError:
                pass
        with self.lock:
            if p in self.procs:
                self.procs.remove(p)

    def stop_all(self) -> None:
        for p in list(reversed(self.procs)):
            self.stop(p, wait=5.0)


def descendants(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(d))
        except (OSError, ValueError):
            continue
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def pss_kb(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss_kb(root: int) -> tuple[int, int]:
    pids = descendants(root)
    return sum(pss_kb(p) for p in pids), len(pids)


# ---------------------------------------------------------------------------
# Servers
# ---------------------------------------------------------------------------

@dataclass
class Server:
    name: str          # "sshd" or "ours"
    label: str
    port: int
    user: str
    repo_path: str     # path part of the URL for a repository name
    repo_dir: Path     # directory that holds the repositories on disk
    shell_rc: int      # exit status of the refused shell session
    proc: subprocess.Popen | None = None

    def url(self, repo: str) -> str:
        return f"ssh://{self.user}@127.0.0.1:{self.port}{self.repo_path}/{repo}.git"


@dataclass
class World:
    work: Path
    procs: Procs
    quick: bool
    client_key: Path = field(init=False)
    ssh_base: list[str] = field(init=False)
    env: dict = field(init=False)

    def __post_init__(self):
        self.client_key = self.work / "client_ed25519"
        self.ssh_base = [
            "ssh", "-F", "/dev/null", "-i", str(self.client_key),
            "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
            "-o", f"UserKnownHostsFile={self.work / 'known_hosts'}",
            "-o", "StrictHostKeyChecking=no", "-o", "ControlMaster=no",
            "-o", "ControlPath=none", "-o", f"KexAlgorithms={CLIENT_KEX}",
            "-o", "LogLevel=ERROR",
        ]
        home = self.work / "clienthome"
        home.mkdir(exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(home),
            "GIT_SSH_COMMAND": " ".join(self.ssh_base),
            "GIT_TERMINAL_PROMPT": "0",
            "GIT_CONFIG_NOSYSTEM": "1",
            "LC_ALL": "C",
        })
        self.env.pop("GIT_PROTOCOL", None)


def make_keys(work: Path) -> None:
    for name in ("client_ed25519", "sshd_host_ed25519", "ours_host_ed25519"):
        if not (work / name).exists():
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"bench-{name}",
                 "-f", str(work / name)])


def ensure_sshd_user(home: Path, needs_home: bool = True) -> None:
    """The OpenSSH side's account: login shell git-shell, home holding the repositories.
    Without needs_home an existing account keeps its home (another run may be using it)."""
    try:
        pw = pwd.getpwnam(SSHD_USER)
        if (needs_home and pw.pw_dir != str(home)) or pw.pw_shell != "/usr/bin/git-shell":
            run(["usermod", "-d", str(home), "-s", "/usr/bin/git-shell", SSHD_USER])
    except KeyError:
        log(f"creating system user {SSHD_USER}")
        run(["useradd", "--system", "--no-create-home", "--home-dir", str(home),
             "--shell", "/usr/bin/git-shell", SSHD_USER])
    # A '!' password field counts as a locked account for sshd without PAM.
    run(["usermod", "-p", "*", SSHD_USER])


def start_sshd(world: World, tag: str = "", max_startups: str | None = "100:30:300",
               needs_home: bool = True) -> Server:
    """sshd for the session and git parts; with max_startups None it keeps OpenSSH's
    defaults for connections that have not logged in (MaxStartups 10:30:100,
    LoginGraceTime 120)."""
    work = world.work
    home = work / "home"
    home.mkdir(exist_ok=True)
    ensure_sshd_user(home, needs_home)
    pw = pwd.getpwnam(SSHD_USER)
    os.chown(home, pw.pw_uid, pw.pw_gid)
    os.chmod(home, 0o755)
    (home / PROJECT_KEY).mkdir(exist_ok=True)
    os.chown(home / PROJECT_KEY, pw.pw_uid, pw.pw_gid)
    auth = work / "authorized_keys"
    shutil.copy(work / "client_ed25519.pub", auth)
    os.chmod(auth, 0o644)
    Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
    port = free_port()
    cfg = work / f"sshd_config{tag}"
    cfg.write_text(f"""\
Port {port}
ListenAddress 127.0.0.1
HostKey {work / 'sshd_host_ed25519'}
PidFile {work / f'sshd{tag}.pid'}
UsePAM no
AuthorizedKeysFile {auth}
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers {SSHD_USER}
AcceptEnv GIT_PROTOCOL
KexAlgorithms {KEX}
LogLevel ERROR
UseDNS no
X11Forwarding no
AllowTcpForwarding no
PrintMotd no
MaxSessions 10
""" + (f"MaxStartups {max_startups}\n" if max_startups else ""))
    run(["/usr/sbin/sshd", "-t", "-f", str(cfg)])
    log_f = open(work / f"sshd{tag}.log", "ab")
    p = world.procs.start(["/usr/sbin/sshd", "-D", "-e", "-f", str(cfg)],
                          stdin=subprocess.DEVNULL, stdout=log_f, stderr=log_f)
    if not wait_banner(port):
        raise BenchError(f"sshd did not start, see {work / 'sshd.log'}")
    srv = Server("sshd", "OpenSSH", port, SSHD_USER, f"/~/{PROJECT_KEY}",
                 home / PROJECT_KEY, 128, p)
    log(f"OpenSSH sshd on 127.0.0.1:{port} (pid {p.pid})")
    return srv


def md5_fingerprint(pub: Path) -> str:
    out = run(["ssh-keygen", "-l", "-E", "md5", "-f", str(pub)]).stdout.decode().split()[1]
    return out.removeprefix("MD5:")


def start_ours(world: World, daemon: Path, name: str = "ours", extra: tuple = (),
               wait: bool = True) -> Server:
    """Our daemon as `name` with options `extra`; daemons started one after another share
    the database and the repository tree. Without `wait` the caller checks the start."""
    work = world.work
    schema = REPO_ROOT / "schema" / "sqlite.sql"
    if not schema.exists():
        raise BenchError(f"{schema} is missing")
    db = work / "taskoro.db"
    if not db.exists():
        make_ours_db(work, db, schema)
    root = work / "git"
    (root / SPACE_KEY / PROJECT_KEY).mkdir(parents=True, exist_ok=True)
    port, mport = free_port(), free_port()
    log_f = open(work / f"{name}.log", "ab")
    p = world.procs.start(
        [str(daemon), "--db-driver", "sqlite3", "--db-name", str(db),
         "--git-root-path", str(root), "--private-key-path", str(work / "ours_host_ed25519"),
         "--git-ssh-port", str(port), "--git-ssh-monitor-port", str(mport), *extra],
        stdin=subprocess.DEVNULL, stdout=log_f, stderr=log_f, cwd=str(work))
    if wait and not wait_banner(port):
        raise BenchError(f"our daemon did not start, see {work / f'{name}.log'}")
    srv = Server(name, "taskoro", port, SPACE_KEY, f"/{PROJECT_KEY}",
                 root / SPACE_KEY / PROJECT_KEY, 1, p)
    log(f"taskoro-git-sshd on 127.0.0.1:{port} (pid {p.pid}) as {name}")
    return srv


def make_ours_db(work: Path, db: Path, schema: Path) -> None:
    fp = md5_fingerprint(work / "client_ed25519.pub")
    run(["sqlite3", "-bail", str(db)], input=schema.read_bytes())
    run(["sqlite3", "-bail", str(db)], input=f"""
INSERT INTO space (id, space_key) VALUES (1, '{SPACE_KEY}');
INSERT INTO users (id, user_id, space_id, role_type, disabled) VALUES (1, 'bench-user', 1, 255, 0);
INSERT INTO user_ssh_key (user_id, fingerprint) VALUES (1, '{fp}');
INSERT INTO project (id, project_key, space_id) VALUES (1, '{PROJECT_KEY}', 1);
INSERT INTO git (project_id, type) VALUES (1, 2);
INSERT INTO repository (id, project_id, name) VALUES (1, 1, '{REPO_NAME}');
INSERT INTO repository (id, project_id, name) VALUES (2, 1, '{PUSH_NAME}');
INSERT INTO repository (id, project_id, name) VALUES (3, 1, '{refs_bench.REPO_NAME}');
INSERT INTO project_user (project_id, user_id) VALUES (1, 1);
""".encode())


# ---------------------------------------------------------------------------
# Measurement helpers
# ---------------------------------------------------------------------------

class Results:
    def __init__(self):
        self.rows: list[dict] = []
        self.sections: list[str] = []   # tables of their own, printed after the main one

    def add(self, metric: str, title: str, unit: str, values: dict, better: str, note: str = ""):
        self.rows.append(dict(metric=metric, title=title, unit=unit, values=values,
                              better=better, note=note))


def timed(cmd, env, timeout=60, cwd=None) -> tuple[float, int, bytes]:
    t0 = time.perf_counter()
    try:
        p = subprocess.run(cmd, env=env, cwd=cwd, timeout=timeout, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        rc, err = p.returncode, p.stderr
    except subprocess.TimeoutExpired:
        rc, err = -1, b"timeout"
    return time.perf_counter() - t0, rc, err


def sequential(jobs: dict, count: int, budget: float, warmup: int = 3) -> dict:
    """Runs each job `count` times, servers interleaved; answers the list of times of
    the successful runs per job and the number of failures."""
    times = {k: [] for k in jobs}
    fails = {k: 0 for k in jobs}
    for fn in jobs.values():
        for _ in range(warmup):
            fn()
    deadline = time.monotonic() + budget
    for _ in range(count):
        if STOP.is_set():
            break
        if time.monotonic() > deadline:
            log("time budget reached, fewer runs than planned")
            break
        for k, fn in jobs.items():
            dt, ok = fn()
            if ok:
                times[k].append(dt)
            else:
                fails[k] += 1
    return {"times": times, "fails": fails}


def parallel(fn, clients: int, count: int, budget: float) -> tuple[float, int, int]:
    """`count` runs of fn spread over `clients` workers; answers (runs/s, ok, failed)."""
    lock = threading.Lock()
    state = {"left": count, "ok": 0, "fail": 0}
    deadline = time.monotonic() + budget

    def worker():
        while time.monotonic() < deadline and not STOP.is_set():
            with lock:
                if state["left"] <= 0:
                    return
                state["left"] -= 1
            _, ok = fn()
            with lock:
                state["ok" if ok else "fail"] += 1

    t0 = time.perf_counter()
    with cf.ThreadPoolExecutor(clients) as ex:
        for f in [ex.submit(worker) for _ in range(clients)]:
            f.result()
    wall = time.perf_counter() - t0
    return state["ok"] / wall, state["ok"], state["fail"]


def med(xs):
    return statistics.median(xs) if xs else None


def first_error(err: bytes) -> str:
    lines = err.decode(errors="replace").strip().splitlines()
    return lines[-1] if lines else ""


# ---------------------------------------------------------------------------
# Session benchmark
# ---------------------------------------------------------------------------

def session_fn(world: World, srv: Server, timeout: float = 30):
    cmd = world.ssh_base + ["-T", "-p", str(srv.port), f"{srv.user}@127.0.0.1"]
    reported = []

    def fn():
        dt, rc, err = timed(cmd, world.env, timeout=timeout)
        ok = rc == srv.shell_rc
        if not ok and len(reported) < 3:
            reported.append(rc)
            log(f"{srv.name}: session exited {rc}, expected {srv.shell_rc}: {first_error(err)}")
        return dt, ok
    return fn


def hold_connections(world: World, srv: Server, n: int, budget: float) -> list[subprocess.Popen]:
    """Opens n authenticated connections without any session (ssh -N), 8 at a time."""
    holds: list[subprocess.Popen] = []
    logs = world.work / "holds" / srv.name
    logs.mkdir(parents=True, exist_ok=True)
    cmd = [c if c != "LogLevel=ERROR" else "LogLevel=VERBOSE" for c in world.ssh_base]
    cmd += ["-N", "-p", str(srv.port), f"{srv.user}@127.0.0.1"]
    deadline = time.monotonic() + budget
    i = 0
    while i < n and time.monotonic() < deadline:
        batch = []
        for _ in range(min(8, n - i)):
            lf = logs / f"{i}.log"
            f = open(lf, "wb")
            p = world.procs.start(cmd, env=world.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=f)
            f.close()
            batch.append((p, lf))
            i += 1
        for p, lf in batch:
            limit = time.monotonic() + 30
            while time.monotonic() < limit:
                if b"Authenticated to" in lf.read_bytes():
                    holds.append(p)
                    break
                if p.poll() is not None:
                    log(f"{srv.name}: held connection ended: {lf.read_text(errors='replace')[-300:]}")
                    break
                time.sleep(0.01)
            else:
                log(f"{srv.name}: a held connection did not authenticate in 30 s")
                world.procs.stop(p)
    return holds


def bench_session(world: World, servers: list[Server], res: Results) -> None:
    q = world.quick
    n_lat = 20 if q else 50
    n_tp = 64 if q else 200
    n_hold = 100 if q else 200
    reps_tp = 1 if q else 3

    log(f"session latency: {n_lat} sequential sessions per server")
    fns = {s.name: session_fn(world, s) for s in servers}
    r = sequential(fns, n_lat, budget=300)
    res.add("session_latency", "ssh -T session latency (median)", "ms",
            {k: med(v) * 1000 if v else None for k, v in r["times"].items()}, "lower",
            fails_note(r["fails"]))

    log(f"session throughput: 8 clients, {n_tp} sessions, {reps_tp} rep(s)")
    tp = {s.name: [] for s in servers}
    fails = {s.name: 0 for s in servers}
    for _ in range(reps_tp):
        for s in servers:
            rate, ok, bad = parallel(fns[s.name], 8, n_tp, budget=240)
            tp[s.name].append(rate)
            fails[s.name] += bad
    res.add("session_throughput", "ssh -T sessions/s, 8 clients (median)", "1/s",
            {k: med(v) for k, v in tp.items()}, "higher", fails_note(fails))

    log(f"idle memory: {n_hold} held connections per server")
    mem = {}
    notes = []
    for s in servers:
        time.sleep(1)
        before, nproc0 = tree_pss_kb(s.proc.pid)
        holds = hold_connections(world, s, n_hold, budget=240)
        time.sleep(2)
        after, nproc1 = tree_pss_kb(s.proc.pid)
        if holds:
            mem[s.name] = (after - before) / len(holds)
        notes.append(f"{s.name}: {len(holds)} held, Pss {before}->{after} kB, "
                     f"{nproc0}->{nproc1} processes")
        for p in holds:
            world.procs.stop(p, wait=5)
        time.sleep(1)
    res.add("idle_memory", f"Pss per idle authenticated connection", "kB", mem, "lower",
            "; ".join(notes))


def fails_note(fails: dict) -> str:
    bad = {k: v for k, v in fails.items() if v}
    return "failures: " + ", ".join(f"{k} {v}" for k, v in bad.items()) if bad else ""


# ---------------------------------------------------------------------------
# Git benchmark
# ---------------------------------------------------------------------------

def git(*args, cwd=None, env=None, timeout=900, input=None, check=True):
    # The harness runs as root and inspects repositories owned by the sshd user too.
    return run(["git", "-c", "safe.directory=*", *args], cwd=cwd, env=env, timeout=timeout,
               input=input, check=check)


def ensure_cached_repos() -> tuple[Path, Path, str]:
    """bench/out/synthetic.git (about 75 MB packed) and bench/out/push-src.git (the same
    history plus one commit of about 50 MB of random blobs). Built once, then reused."""
    OUT_DIR.mkdir(exist_ok=True)
    gen = BENCH_DIR / "lib" / "gen_repo.py"
    syn, src = OUT_DIR / "synthetic.git", OUT_DIR / "push-src.git"
    stamp = OUT_DIR / "repos.version"
    if stamp.exists() and stamp.read_text().strip() == CACHE_VERSION and syn.exists() and src.exists():
        return syn, src, git("-C", str(src), "rev-parse", "main").stdout.decode().strip()
    log("generating the synthetic repository (once; cached in bench/out)")
    for d in (syn, src):
        shutil.rmtree(d, ignore_errors=True)
    tmp = OUT_DIR / "synthetic.git.new"
    shutil.rmtree(tmp, ignore_errors=True)
    git("init", "-q", "--bare", "-b", "main", str(tmp))
    g = subprocess.Popen([sys.executable, str(gen), "history"], stdout=subprocess.PIPE)
    fi = subprocess.run(["git", "-C", str(tmp), "fast-import", "--quiet"], stdin=g.stdout,
                        capture_output=True, timeout=1800)
    g.stdout.close()
    if g.wait(timeout=60) != 0 or fi.returncode != 0:
        raise BenchError(f"fast-import failed: {fi.stderr.decode(errors='replace')}")
    log("git repack -adf (takes a while)")
    git("-C", str(tmp), "repack", "-adfq", timeout=3600)
    git("-C", str(tmp), "prune-packed")
    tmp.rename(syn)
    base = git("-C", str(syn), "rev-parse", "main").stdout.decode().strip()

    log("generating the push payload")
    tmp = OUT_DIR / "push-src.git.new"
    shutil.rmtree(tmp, ignore_errors=True)
    git("clone", "-q", "--bare", str(syn), str(tmp))
    g = subprocess.Popen([sys.executable, str(gen), "payload", "--parent", base],
                         stdout=subprocess.PIPE)
    fi = subprocess.run(["git", "-C", str(tmp), "fast-import", "--quiet", "--force"],
                        stdin=g.stdout, capture_output=True, timeout=1800)
    g.stdout.close()
    if g.wait(timeout=60) != 0 or fi.returncode != 0:
        raise BenchError(f"fast-import failed: {fi.stderr.decode(errors='replace')}")
    # One pack for the whole history: pack-objects then reuses the stored data.
    git("-C", str(tmp), "repack", "-adq", timeout=3600)
    tmp.rename(src)
    stamp.write_text(CACHE_VERSION + "\n")
    return syn, src, git("-C", str(src), "rev-parse", "main").stdout.decode().strip()


def install_repo(src: Path, dst: Path, owner: str | None, hardlink: bool = False) -> None:
    shutil.rmtree(dst, ignore_errors=True)
    run(["cp", "-al" if hardlink else "-a", str(src), str(dst)])
    if hardlink:
        return
    if owner:
        run(["chown", "-R", f"{owner}:", str(dst)])
    # Both server sides and the local pipe read this; disk flushes are left out of
    # the measurement so that the figures show the transport, not the disk.
    git("config", "-f", str(dst / "config"), "core.fsync", "none")


def pack_mib(repo: Path) -> float:
    return sum(p.stat().st_size for p in (repo / "objects" / "pack").glob("*.pack")) / 2**20


def bench_git(world: World, servers: list[Server], res: Results) -> None:
    q = world.quick
    reps = 2 if q else 5
    push_reps = 1 if q else 5
    n_lat = 20 if q else 50
    n_tp = 64 if q else 200
    syn, src, payload_head = ensure_cached_repos()
    log(f"synthetic repository: {pack_mib(syn):.1f} MiB packed; push source adds "
        f"{pack_mib(src) - pack_mib(syn):.1f} MiB")

    local_dir = world.work / "local"
    local_dir.mkdir(exist_ok=True)
    install_repo(syn, local_dir / f"{REPO_NAME}.git", None)
    for s in servers:
        owner = SSHD_USER if s.name == "sshd" else None
        install_repo(syn, s.repo_dir / f"{REPO_NAME}.git", owner)
    # Warm the page cache for every copy.
    for d in [local_dir] + [s.repo_dir for s in servers]:
        for p in d.glob(f"{REPO_NAME}.git/objects/pack/*"):
            p.read_bytes()

    env = world.env
    gitc = ["git", "-c", "core.fsync=none"]
    # Every source is held to protocol version 0, the one both servers spoke before ours
    # took GIT_PROTOCOL, so that these figures stay comparable with earlier runs; the
    # reference-list part compares the versions.
    v0 = ["-c", "protocol.version=0"]
    local_url = str(local_dir / f"{REPO_NAME}.git")
    sources = {"local": (local_url, v0)}
    for s in servers:
        sources[s.name] = (s.url(REPO_NAME), v0)

    # -- clone
    log(f"bare clone: {reps} rep(s) per source")
    clones = world.work / "clones"
    clones.mkdir(exist_ok=True)
    ctimes = {k: [] for k in sources}
    cfail = {k: 0 for k in sources}
    deadline = time.monotonic() + 1800
    for rep in range(reps + 1):   # the first round warms up and is not counted
        if time.monotonic() > deadline:
            log("clone time budget reached")
            break
        for k, (url, extra) in sources.items():
            dst = clones / f"{k}.git"
            shutil.rmtree(dst, ignore_errors=True)
            cmd = gitc + extra + ["clone", "-q", "--bare"] + \
                (["--no-local"] if k == "local" else []) + [url, str(dst)]
            dt, rc, err = timed(cmd, env, timeout=900)
            ok = rc == 0 and git("-C", str(dst), "rev-parse", "main", check=False).returncode == 0
            if not ok:
                cfail[k] += 1
                log(f"{k}: clone failed ({rc}): {first_error(err)}")
            elif rep > 0:
                ctimes[k].append(dt)
            shutil.rmtree(dst, ignore_errors=True)
    res.add("clone", f"bare clone, {pack_mib(syn):.0f} MiB (median of {reps})", "s",
            {k: med(v) for k, v in ctimes.items()}, "lower", fails_note(cfail))

    # -- ls-remote
    def lsr_fn(k):
        url, extra = sources[k]
        cmd = gitc + extra + ["ls-remote", url]
        reported = []

        def fn():
            dt, rc, err = timed(cmd, env, timeout=60)
            if rc != 0 and len(reported) < 3:
                reported.append(rc)
                log(f"{k}: ls-remote exited {rc}: {first_error(err)}")
            return dt, rc == 0
        return fn
    fns = {k: lsr_fn(k) for k in sources}
    log(f"ls-remote latency: {n_lat} sequential per source")
    r = sequential(fns, n_lat, budget=300)
    res.add("lsremote_latency", "git ls-remote latency (median)", "ms",
            {k: med(v) * 1000 if v else None for k, v in r["times"].items()}, "lower",
            fails_note(r["fails"]))
    log(f"ls-remote throughput: 8 clients, {n_tp} runs per source")
    tp = {k: [] for k in sources}
    fails = {k: 0 for k in sources}
    for _ in range(1 if q else 3):
        for k in sources:
            rate, ok, bad = parallel(fns[k], 8, n_tp, budget=240)
            tp[k].append(rate)
            fails[k] += bad
    res.add("lsremote_throughput", "git ls-remote runs/s, 8 clients (median)", "1/s",
            {k: med(v) for k, v in tp.items()}, "higher", fails_note(fails))

    # -- push
    log(f"push of the payload commit: {push_reps} rep(s) per target")
    targets = {"local": (local_dir / f"{PUSH_NAME}.git", str(local_dir / f"{PUSH_NAME}.git"))}
    for s in servers:
        targets[s.name] = (s.repo_dir / f"{PUSH_NAME}.git", s.url(PUSH_NAME))
    ptimes = {k: [] for k in targets}
    pfail = {k: 0 for k in targets}
    deadline = time.monotonic() + 1800
    for rep in range(push_reps + 1):   # the first round warms up and is not counted
        if time.monotonic() > deadline:
            log("push time budget reached")
            break
        for k, (d, url) in targets.items():
            # A fresh copy of the synthetic repository on each side for every push:
            # hard links to the served copy (git replaces files, never edits them).
            install_repo(d.parent / f"{REPO_NAME}.git", d, None, hardlink=True)
            cmd = gitc + ["-C", str(src), "push", "-q", url, "main:refs/heads/main"]
            dt, rc, err = timed(cmd, env, timeout=900)
            head = git("-C", str(d), "rev-parse", "main", check=False).stdout.decode().strip()
            if rc == 0 and head == payload_head:
                if rep > 0:
                    ptimes[k].append(dt)
            else:
                pfail[k] += 1
                log(f"{k}: push failed ({rc}, head {head[:12]}): {first_error(err)}")
            shutil.rmtree(d, ignore_errors=True)
    res.add("push", f"push of {pack_mib(src) - pack_mib(syn):.0f} MiB new objects "
            f"(median of {push_reps})", "s",
            {k: med(v) for k, v in ptimes.items()}, "lower", fails_note(pfail))


# ---------------------------------------------------------------------------
# Hostile load: connections that never log in, from another loopback address
# ---------------------------------------------------------------------------

HOSTILE_SOURCE = "127.0.0.2"
N_SILENT = 2000
N_SLOW = 200
SLOW_PERIOD = 10.0


class HostileLoad:
    """N_SILENT connections that send nothing and N_SLOW that send one byte every
    SLOW_PERIOD seconds, all from HOSTILE_SOURCE; each tick, connections the server
    closed are opened again, as a patient attacker would."""

    def __init__(self, port: int):
        self.port = port
        self.silent: list[socket.socket | None] = [None] * N_SILENT
        self.slow: list[socket.socket | None] = [None] * N_SLOW
        self.reopened = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open(self) -> socket.socket | None:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((HOSTILE_SOURCE, 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            return s
        except OSError:
            s.close()
            return None

    @staticmethod
    def _alive(s: socket.socket) -> bool:
        try:
            while True:
                if s.recv(4096, socket.MSG_DONTWAIT) == b"":
                    return False
        except BlockingIOError:
            return True
        except OSError:
            return False

    def _refresh(self, conns: list, send: bool) -> None:
        for i, s in enumerate(conns):
            if self.stop.is_set():
                return
            if s is not None and not self._alive(s):
                s.close()
                s = None
            if s is None:
                s = conns[i] = self._open()
                self.reopened += 1
            elif send:
                try:
                    s.send(b"S", socket.MSG_DONTWAIT)
                except OSError:
                    pass

    def _run(self) -> None:
        while not self.stop.wait(SLOW_PERIOD):
            self._refresh(self.silent, send=False)
            self._refresh(self.slow, send=True)

    def start(self) -> None:
        self._refresh(self.silent, send=False)
        self._refresh(self.slow, send=True)
        self.reopened = 0
        self.thread.start()

    def held(self) -> int:
        return sum(1 for s in self.silent + self.slow if s is not None and self._alive(s))

    def close(self) -> None:
        self.stop.set()
        self.thread.join(timeout=30)
        for s in self.silent + self.slow:
            if s is not None:
                s.close()


def tree_counts(pid: int) -> str:
    """Threads and open descriptors of a server and its child processes."""
    procs = descendants(pid)
    threads = fds = 0
    for p in procs:
        try:
            status = Path(f"/proc/{p}/status").read_text()
            threads += int(next(l.split()[1] for l in status.splitlines()
                                if l.startswith("Threads:")))
            fds += len(os.listdir(f"/proc/{p}/fd"))
        except (OSError, StopIteration):
            pass
    return f"{len(procs)} processes, {threads} threads, {fds} descriptors"


def bench_hostile(world: World, servers: list[Server]) -> str:
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    n = 20 if world.quick else 50
    targets = [s for s in servers if s.name == "ours"]
    # OpenSSH as a fresh install has it, for connections that have not logged in.
    # No repositories are read here, so the account may keep its home.
    targets.append(start_sshd(world, tag="-defaults", max_startups=None, needs_home=False))
    rows = []
    for srv in targets:
        fn = session_fn(world, srv)
        log(f"hostile: {srv.name}, {n} sequential ssh -T without load")
        quiet = sequential({srv.name: fn}, n, budget=300)
        log(f"hostile: {srv.name}, {N_SILENT} silent + {N_SLOW} slow connections "
            f"from {HOSTILE_SOURCE}")
        load = HostileLoad(srv.port)
        load.start()
        # One tick first: closed connections come back and the slow ones send their byte.
        time.sleep(SLOW_PERIOD + 2)
        loaded = sequential({srv.name: fn}, n, budget=300, warmup=0)
        during = tree_counts(srv.proc.pid)
        held = load.held()
        reopened = load.reopened
        load.close()
        time.sleep(3)
        after = tree_counts(srv.proc.pid)
        q, l = quiet["times"][srv.name], loaded["times"][srv.name]
        rows.append((srv, len(q), med(q), len(l), med(l), held, reopened, during, after))
        if srv.name == "sshd":
            world.procs.stop(srv.proc)
    lines = [f"hostile load: {N_SILENT} silent + {N_SLOW} slow (1 byte/{SLOW_PERIOD:.0f} s) "
             f"connections from {HOSTILE_SOURCE}, reopened when closed; {n} sequential "
             f"ssh -T from 127.0.0.1",
             f"{'server':<8} {'quiet ok':>8} {'median':>9} {'loaded ok':>9} {'median':>9} "
             f"{'ratio':>6} {'target':>7}",
             "-" * 64]
    details = []
    for srv, qn, qm, ln, lm, held, reopened, during, after in rows:
        ratio = lm / qm if qm and lm else None
        label = "ours" if srv.name == "ours" else "OpenSSH"
        target = "-"
        if srv.name == "ours":
            target = "yes" if ln == n and ratio is not None and ratio <= 2 else "NO"
        lines.append(f"{label:<8} {qn:>5}/{n:<2} {fmt(qm and qm * 1000, 'ms'):>7}ms "
                     f"{ln:>6}/{n:<2} {fmt(lm and lm * 1000, 'ms'):>7}ms "
                     f"{'-' if ratio is None else f'{ratio:.2f}':>6} {target:>7}")
        details.append(f"  {label}: hostile connections the server kept open {held}, "
                       f"reopened after a close {reopened}; during: {during}; "
                       f"3 s after: {after}")
    return "\n".join(lines + ["", "server processes:"] + details)


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def save_report(prefix: str, text: str) -> str:
    """Prints a part's report and keeps it as bench/out/PREFIX-STAMP.txt; answers STAMP."""
    print("\n" + text)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    OUT_DIR.mkdir(exist_ok=True)
    (OUT_DIR / f"{prefix}-{stamp}.txt").write_text(text)
    log(f"saved bench/out/{prefix}-{stamp}.txt")
    return stamp


def stop_on_signals() -> None:
    """SIGTERM, SIGINT and SIGHUP set STOP and end the harness through its `finally` blocks,
    which stop what it started."""
    def on_signal(signum, _frame):
        STOP.set()
        raise SystemExit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)


def fmt(v, unit):
    if v is None:
        return "-"
    if unit in ("ms", "1/s"):
        return f"{v:.1f}"
    if unit == "kB":
        return f"{v:.0f}"
    return f"{v:.2f}"


def report(res: Results, have_ours: bool) -> str:
    lines = []
    hdr = f"{'measure':<44} {'unit':>4} {'OpenSSH':>9} {'ours':>9} {'local':>9} " \
          f"{'ours/SSH':>9} {'ours/local':>10} {'target':>14} {'met':>4}"
    lines += [hdr, "-" * len(hdr)]
    for row in res.rows:
        if row["metric"] not in TARGETS:
            continue   # a row of a section
        v = row["values"]
        o, s, l = v.get("ours"), v.get("sshd"), v.get("local")
        r_s = o / s if o is not None and s else None
        r_l = o / l if o is not None and l else None
        d, tv, against = TARGETS[row["metric"]]
        ratio = r_s if against == "sshd" else r_l
        target = f"{d} {tv}x {'SSH' if against == 'sshd' else 'local'}"
        met = "-" if ratio is None else ("yes" if (ratio <= tv if d == "<=" else ratio >= tv)
                                         else "NO")
        lines.append(f"{row['title']:<44} {row['unit']:>4} {fmt(s, row['unit']):>9} "
                     f"{fmt(o, row['unit']):>9} {fmt(l, row['unit']):>9} "
                     f"{'-' if r_s is None else f'{r_s:.3f}':>9} "
                     f"{'-' if r_l is None else f'{r_l:.3f}':>10} {target:>14} {met:>4}")
    notes = [f"  {r['metric']}: {r['note']}" for r in res.rows if r.get("note")]
    if notes:
        lines += ["", "notes:"] + notes
    for section in res.sections:
        lines += ["", section]
    if not have_ours:
        lines += ["", "our daemon was not measured (see the messages above)."]
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, type=Path)
    ap.add_argument("--daemon", type=Path, default=None)
    ap.add_argument("--parts", default="session,git,hostile,refs")
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()

    stop_on_signals()

    work = args.work.resolve()
    os.chmod(work, 0o755)   # the sshd user reads its key file and home below it
    procs = Procs(work)
    world = World(work, procs, args.quick)
    res = Results()
    parts = set(args.parts.split(","))
    try:
        make_keys(work)
        # The hostile part starts an sshd of its own, with OpenSSH's defaults.
        servers = [start_sshd(world)] if parts & {"session", "git"} else []
        have_ours = False
        if args.daemon:
            try:
                ours = start_ours(world, args.daemon)
                fn = session_fn(world, ours)
                dt, ok = fn()
                if not ok:
                    raise BenchError("a shell session on our daemon did not end as expected, "
                                     f"see {work / 'ours.log'}")
                servers.append(ours)
                have_ours = True
            except BenchError as e:
                log(f"our daemon left out: {e}")
        else:
            log("no daemon binary: measuring OpenSSH and the local pipe only")
        if "session" in parts:
            bench_session(world, servers, res)
        if "git" in parts:
            bench_git(world, servers, res)
        table = report(res, have_ours) if res.rows else ""
        if "hostile" in parts:
            table += ("\n\n" if table else "") + bench_hostile(world, servers)
        head = (f"taskoro-git-sshd benchmark {time.strftime('%Y-%m-%d %H:%M:%S %Z')}"
                f"{' (quick)' if args.quick else ''}; load average {os.getloadavg()[0]:.2f}, "
                f"{os.cpu_count()} CPUs")
        stamp = save_report("results", head + "\n\n" + table + "\n")
        (OUT_DIR / f"results-{stamp}.json").write_text(json.dumps(res.rows, indent=1))
        return 0
    finally:
        procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
