#!/usr/bin/env python3
"""What the PROXY header costs: `ssh -T` and a bare clone against our daemon directly,
through HAProxy without a header, and through HAProxy with send-proxy-v2 to a daemon started
with --proxy-protocol; interleaved, in one run. Started by bench/run.sh --proxy."""
from __future__ import annotations

import argparse
import os
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench as b  # noqa: E402


def start_haproxy(world: b.World, plain: b.Server, proxied: b.Server) -> tuple[int, int]:
    """HAProxy with a frontend to each daemon: one relays bytes only, the other puts a
    version 2 header first. Answers the two frontend ports."""
    port_plain, port_v2 = b.free_port(), b.free_port()
    cfg = world.work / "haproxy.cfg"
    cfg.write_text(f"""\
global
  maxconn 256

defaults
  mode tcp
  timeout connect 5s
  timeout client 10m
  timeout server 10m

frontend plain
  bind 127.0.0.1:{port_plain}
  default_backend plain
backend plain
  server ours 127.0.0.1:{plain.port}

frontend v2
  bind 127.0.0.1:{port_v2}
  default_backend v2
backend v2
  server ours 127.0.0.1:{proxied.port} send-proxy-v2
""")
    b.run(["haproxy", "-c", "-q", "-f", str(cfg)])
    log_f = open(world.work / "haproxy.log", "ab")
    world.procs.start(["haproxy", "-db", "-f", str(cfg)], stdin=b.subprocess.DEVNULL,
                      stdout=log_f, stderr=log_f)
    for port in (port_plain, port_v2):
        if not b.wait_banner(port):
            raise b.BenchError(f"no SSH banner through HAProxy on {port}, see "
                               f"{world.work / 'haproxy.log'} and proxied.log")
    b.log(f"HAProxy: plain on {port_plain}, send-proxy-v2 on {port_v2}")
    return port_plain, port_v2


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, type=Path)
    ap.add_argument("--daemon", required=True, type=Path)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()

    b.stop_on_signals()

    work = args.work.resolve()
    procs = b.Procs(work)
    world = b.World(work, procs, args.quick)
    n_lat = 20 if args.quick else 50
    reps = 2 if args.quick else 5
    try:
        b.make_keys(work)
        plain = b.start_ours(world, args.daemon, "plain")
        proxied = b.start_ours(world, args.daemon, "proxied",
                               ("--proxy-protocol", "--proxy-protocol-from", "127.0.0.1"),
                               wait=False)
        port_plain, port_v2 = start_haproxy(world, plain, proxied)
        paths = {
            "direct": plain.port,
            "haproxy": port_plain,
            "haproxy+v2": port_v2,
        }

        def server(port: int) -> b.Server:
            return b.Server("ours", "taskoro", port, b.SPACE_KEY, f"/{b.PROJECT_KEY}",
                            plain.repo_dir, 1)

        b.log(f"ssh -T latency: {n_lat} sequential sessions per path")
        fns = {k: b.session_fn(world, server(p)) for k, p in paths.items()}
        sessions = b.sequential(fns, n_lat, budget=300)

        syn, _, _ = b.ensure_cached_repos()
        b.install_repo(syn, plain.repo_dir / f"{b.REPO_NAME}.git", None)
        for p in plain.repo_dir.glob(f"{b.REPO_NAME}.git/objects/pack/*"):
            p.read_bytes()
        b.log(f"bare clone of {b.pack_mib(syn):.0f} MiB: {reps} rep(s) per path, one warm-up")
        clones = work / "clones"
        clones.mkdir(exist_ok=True)
        ctimes = {k: [] for k in paths}
        cfail = {k: 0 for k in paths}
        for rep in range(reps + 1):
            for k, port in paths.items():
                dst = clones / "c.git"
                shutil.rmtree(dst, ignore_errors=True)
                cmd = ["git", "-c", "core.fsync=none", "clone", "-q", "--bare",
                       server(port).url(b.REPO_NAME), str(dst)]
                dt, rc, err = b.timed(cmd, world.env, timeout=900)
                if rc != 0:
                    cfail[k] += 1
                    b.log(f"{k}: clone failed ({rc}): {b.first_error(err)}")
                elif rep > 0:
                    ctimes[k].append(dt)
        shutil.rmtree(clones, ignore_errors=True)

        rows = [
            ("ssh -T session latency (median)", "ms",
             {k: b.med(v) * 1000 if v else None for k, v in sessions["times"].items()},
             sessions["fails"]),
            (f"bare clone, {b.pack_mib(syn):.0f} MiB (median of {reps})", "s",
             {k: b.med(v) for k, v in ctimes.items()}, cfail),
        ]
        hdr = (f"{'measure':<36} {'unit':>4} {'direct':>9} {'haproxy':>9} {'haproxy+v2':>10} "
               f"{'v2/haproxy':>10} {'v2/direct':>9}")
        lines = [hdr, "-" * len(hdr)]
        for title, unit, v, fails in rows:
            d, h, x = v["direct"], v["haproxy"], v["haproxy+v2"]
            ratio = lambda a, c: f"{a / c:.3f}" if a and c else "-"  # noqa: E731
            lines.append(f"{title:<36} {unit:>4} {b.fmt(d, unit):>9} {b.fmt(h, unit):>9} "
                         f"{b.fmt(x, unit):>10} {ratio(x, h):>10} {ratio(x, d):>9}")
            bad = {k: n for k, n in fails.items() if n}
            if bad:
                lines.append(f"  failures: {bad}")
        head = (f"taskoro-git-sshd PROXY header benchmark {time.strftime('%Y-%m-%d %H:%M:%S %Z')}"
                f"{' (quick)' if args.quick else ''}; load average {os.getloadavg()[0]:.2f}, "
                f"{os.cpu_count()} CPUs")
        b.save_report("proxy", head + "\n\n" + "\n".join(lines) + "\n")
        return 0
    finally:
        procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
