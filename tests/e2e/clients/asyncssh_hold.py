#!/usr/bin/python3
"""Holds many git commands open at once from one process, as a CI fleet does:

    asyncssh_hold.py PORT USER CONNECTIONS SESSIONS COMMAND

opens CONNECTIONS connections with SESSIONS sessions each, every session running COMMAND
(git-upload-pack, which then waits for its client's wants), prints "held N" once every command
has sent its first output (N of them did), then waits for its own standard input to end, ends
every command's input (a flush packet: nothing wanted) and prints "released N", N being the
commands that ended with status 0.

It logs in with the key at $TASKORO_TEST_KEY, checks the host key against
$HOME/.ssh/known_hosts and gives up after $TASKORO_TEST_TIMEOUT seconds (default 120)."""
import asyncio
import os
import sys
import warnings

warnings.simplefilter("ignore")  # the cryptography package's notes would reach the output
import asyncssh  # noqa: E402


async def hold(conn, command):
    proc = await conn.create_process(command, encoding=None)
    await proc.stdout.read(4)
    return proc


async def release(proc):
    proc.stdin.write(b"0000")
    proc.stdin.write_eof()
    await proc.stdout.read()
    await proc.wait()
    return proc.exit_status == 0


async def connect_and_hold(port, user, sessions, command):
    conn = await asyncssh.connect("127.0.0.1", port, username=user,
                                  known_hosts=os.path.expanduser("~/.ssh/known_hosts"),
                                  client_keys=[os.environ["TASKORO_TEST_KEY"]])
    return conn, await asyncio.gather(*(hold(conn, command) for _ in range(sessions)))


async def main(port, user, connections, sessions, command):
    held = await asyncio.gather(*(connect_and_hold(port, user, sessions, command)
                                  for _ in range(connections)))
    procs = [proc for _, procs in held for proc in procs]
    print(f"held {len(procs)}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    ended = await asyncio.gather(*(release(proc) for proc in procs))
    print(f"released {sum(ended)}", flush=True)
    for conn, _ in held:
        conn.close()


if __name__ == "__main__":
    timeout = float(os.environ.get("TASKORO_TEST_TIMEOUT", "120"))
    try:
        asyncio.run(asyncio.wait_for(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                          int(sys.argv[4]), sys.argv[5]), timeout))
    except (OSError, asyncssh.Error, asyncio.TimeoutError) as err:
        print(f"asyncssh: {type(err).__name__}: {err}", file=sys.stderr, flush=True)
        sys.exit(255)
