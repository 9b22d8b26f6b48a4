#!/usr/bin/env bash
# Benchmarks taskoro-git-sshd against OpenSSH's sshd + git-shell on loopback ports of
# this machine and prints the figures with their ratios. See bench/README.md.
#
#   bash bench/run.sh [--session | --git | --hostile | --refs | --proxy | --scale | --held]
#                     [--quick] [--no-build] [--daemon PATH] [--no-ours] [--nice N]
#                     [--scale-levels N,N,...] [--held-levels N,N,...]
#
# --proxy measures our daemon alone: directly, through HAProxy, and through HAProxy with the
# PROXY header. --scale holds idle connections by the thousand (levels 1000,5000,20000 unless
# --scale-levels names others). --held keeps git commands running by the thousand, each
# waiting for its client (levels 1000,3000 unless --held-levels names others). Needs root (it
# creates the system user taskorobench and runs a second sshd).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

parts=session,git,hostile,refs
quick=
build=1
daemon=$repo/build/bench/cmd/sshd/taskoro-git-sshd
use_ours=1
scale_levels=1000,5000,20000
held_levels=1000,3000
# Run servers and clients ahead of other work on the machine (builds of other
# developers): a loaded machine penalises pipelines of several processes unevenly.
niceness=-10
while [ $# -gt 0 ]; do
  case $1 in
    --session) parts=session ;;
    --git) parts=git ;;
    --hostile) parts=hostile ;;
    --refs) parts=refs ;;
    --quick) quick=--quick ;;
    --no-build) build= ;;
    --daemon) daemon=$(realpath "$2"); build=; shift ;;
    --no-ours) use_ours= ; build= ;;
    --nice) niceness=$2; shift ;;
    --proxy) parts=proxy ;;
    --scale) parts=scale ;;
    --scale-levels) scale_levels=$2; shift ;;
    --held) parts=held ;;
    --held-levels) held_levels=$2; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$(id -u)" != 0 ]; then
  echo "bench/run.sh must run as root (it starts sshd and creates a system user)" >&2
  exit 2
fi

# Bench-only tools; the daemon's own dependencies come from scripts/install-deps.sh.
missing=
for tool in sshd:openssh-server ssh:openssh-client git:git git-shell:git sqlite3:sqlite3 python3:python3 haproxy:haproxy; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || [ -x "/usr/sbin/${tool%%:*}" ] || missing="$missing ${tool#*:}"
done
# The clients of the scale and held parts are asyncssh, run by Debian's own Python.
/usr/bin/python3 -c 'import asyncssh' 2>/dev/null || missing="$missing python3-asyncssh"
if [ -n "$missing" ]; then
  echo "installing:$missing" >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi

work=$(mktemp -d /tmp/taskoro-bench.XXXXXX)
cleanup() {
  # Stop whatever the harness started and left behind: only the pids it recorded,
  # and only while they still belong to this run (their command line names $work).
  if [ -f "$work/pids" ]; then
    while read -r pid; do
      if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$work"; then
        kill "$pid" 2>/dev/null || true
      fi
    done <"$work/pids"
    sleep 0.5
    while read -r pid; do
      if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$work"; then
        kill -9 "$pid" 2>/dev/null || true
      fi
    done <"$work/pids"
  fi
  if [ -n "${KEEP_BENCH_WORK:-}" ]; then
    echo "kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

args=(--work "$work" --parts "$parts")
[ -n "$quick" ] && args+=(--quick)
if [ -n "$use_ours" ]; then
  if [ -n "$build" ]; then
    echo "building taskoro-git-sshd (Release) in build/bench" >&2
    if ! { cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
           cmake --build "$repo/build/bench" --target taskoro-git-sshd >"$work/build.log" 2>&1; }; then
      echo "the daemon did not build (tail of the log below); measuring OpenSSH only" >&2
      tail -n 15 "$work/build.log" >&2 || true
      daemon=
    fi
  fi
  if [ -n "$daemon" ] && [ -x "$daemon" ]; then
    args+=(--daemon "$daemon")
  else
    echo "no daemon binary at ${daemon:-(none)}; measuring OpenSSH only" >&2
  fi
fi

# The harness runs in the background so that a TERM/INT/HUP sent to this script reaches
# it: it then stops its servers and clients itself; the EXIT trap mops up the rest.
if [ "$parts" = proxy ]; then
  if [ -z "$use_ours" ] || [ -z "$daemon" ] || [ ! -x "$daemon" ]; then
    echo "--proxy measures our daemon only, and there is none to measure" >&2
    exit 2
  fi
  args=(--work "$work" --daemon "$daemon")
  [ -n "$quick" ] && args+=(--quick)
  nice -n "$niceness" python3 "$repo/bench/lib/proxy_bench.py" "${args[@]}" &
elif [ "$parts" = scale ] || [ "$parts" = held ]; then
  levels=$scale_levels
  [ "$parts" = held ] && levels=$held_levels
  args=(--work "$work" --levels "$levels")
  [ -n "$use_ours" ] && [ -n "$daemon" ] && [ -x "$daemon" ] && args+=(--daemon "$daemon")
  nice -n "$niceness" python3 "$repo/bench/lib/${parts}_bench.py" "${args[@]}" &
else
  nice -n "$niceness" python3 "$repo/bench/lib/bench.py" "${args[@]}" &
fi
harness=$!
echo "$harness" >>"$work/pids"
trap 'kill -TERM "$harness" 2>/dev/null || true' TERM INT HUP
rc=0
wait "$harness" || rc=$?
# A trapped signal ends the first wait early; wait for the harness to finish stopping.
if kill -0 "$harness" 2>/dev/null; then
  wait "$harness" || rc=$?
fi
exit "$rc"
