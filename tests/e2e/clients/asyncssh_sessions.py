#!/usr/bin/python3
"""Several sessions of one asyncssh connection, as libraries that share a connection use it:

    asyncssh_sessions.py PORT USER refusals COUNT COMMAND
        runs COMMAND COUNT times, one after another, each with input written right after the
        start (conn.run(cmd, input=...)), and prints one JSON line per run: its exit status and
        standard error, or the error that ended it.
    asyncssh_sessions.py PORT USER late-input COMMAND
        runs COMMAND and reads its message, then stalls longer than the server keeps the
        channel open, so that the server's close waits unread while the client writes its
        input, as a client whose data crossed the close would; then runs COMMAND once more on
        the same connection. Prints one JSON line per run as refusals does.
    asyncssh_sessions.py PORT USER side-by-side HELD_COMMAND COMMAND
        starts HELD_COMMAND and keeps it running (its input open), then runs COMMAND on the same
        connection and prints one JSON line: whether COMMAND finished while HELD_COMMAND still
        ran, and its exit status.

It logs in with the key at $TASKORO_TEST_KEY, checks the host key against
$HOME/.ssh/known_hosts and gives up after $TASKORO_TEST_TIMEOUT seconds (default 20)."""
import asyncio
import json
import os
import sys
import time
import warnings

warnings.simplefilter("ignore")  # the cryptography package's notes would reach the output
import asyncssh  # noqa: E402

# What a git client sends first: a flush packet, as git does when it wants nothing.
INPUT = b"0000" * 64
# Longer than the server keeps a refused command's channel open for the client's input.
STALL_SECONDS = 1.5


async def refusals(conn, count, command):
    for _ in range(count):
        try:
            result = await conn.run(command, input=INPUT, encoding=None)
            print(json.dumps({"exit_status": result.exit_status,
                              "stderr": result.stderr.decode(errors="replace")}), flush=True)
        except (OSError, asyncssh.Error) as err:
            print(json.dumps({"error": f"{type(err).__name__}: {err}"}), flush=True)


async def late_input(conn, command):
    proc = await conn.create_process(command, encoding=None)
    stderr = await proc.stderr.readline()
    time.sleep(STALL_SECONDS)  # blocks the event loop: the server's close stays unread
    proc.stdin.write(INPUT)
    await proc.wait_closed()
    print(json.dumps({"exit_status": proc.exit_status, "stderr": stderr.decode(errors="replace")}),
          flush=True)
    await refusals(conn, 1, command)


async def side_by_side(conn, held_command, command):
    held = await conn.create_process(held_command, encoding=None)
    await held.stdout.read(4)  # the held command runs: its first output is here
    result = await conn.run(command, input=INPUT, encoding=None)
    still_running = held.exit_status is None and not held.stdout.at_eof()
    held.stdin.write_eof()
    held.close()
    print(json.dumps({"exit_status": result.exit_status, "held_still_running": still_running}),
          flush=True)


async def main(port, user, mode, args):
    known_hosts = os.path.expanduser("~/.ssh/known_hosts")
    async with asyncssh.connect("127.0.0.1", port, username=user, known_hosts=known_hosts,
                                client_keys=[os.environ["TASKORO_TEST_KEY"]]) as conn:
        if mode == "refusals":
            await refusals(conn, int(args[0]), args[1])
        elif mode == "late-input":
            await late_input(conn, args[0])
        else:
            await side_by_side(conn, args[0], args[1])


if __name__ == "__main__":
    timeout = float(os.environ.get("TASKORO_TEST_TIMEOUT", "20"))
    try:
        asyncio.run(asyncio.wait_for(main(int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                          sys.argv[4:]), timeout))
    except (OSError, asyncssh.Error, asyncio.TimeoutError) as err:
        print(json.dumps({"error": f"{type(err).__name__}: {err}"}), flush=True)
        sys.exit(255)
