#!/usr/bin/python3
"""A stand-in for ssh on git's command line, made with asyncssh (set GIT_SSH_VARIANT=ssh):

    asyncssh_ssh.py [-o SendEnv=NAME]... [-p PORT] [-4] [-6] USER@HOST COMMAND...

It logs in with the key at $TASKORO_TEST_KEY, checks the host key against
$HOME/.ssh/known_hosts, joins its standard streams to the command's and exits with the command's status.
It gives up after $TASKORO_TEST_TIMEOUT seconds (default 20)."""
import asyncio
import os
import sys
import threading
import warnings

warnings.simplefilter("ignore")  # the cryptography package's notes would reach git's output
import asyncssh  # noqa: E402


def parse(argv):
    port, send_env, i = 22, [], 0
    while argv[i].startswith("-"):
        if argv[i] in ("-o", "-p"):
            value = argv[i + 1]
            if argv[i] == "-p":
                port = int(value)
            elif value.startswith("SendEnv="):
                send_env.append(value[len("SendEnv="):])
            i += 2
        else:
            i += 1
    user, host = argv[i].split("@", 1)
    return user, host, port, send_env, " ".join(argv[i + 1:])


async def copy_out(stream, fd):
    while data := await stream.read(65536):
        while data:
            data = data[os.write(fd, data):]


def copy_in(loop, stdin):
    """Our standard input to the command's, on a thread of its own: asyncssh's own
    redirection of a pipe does not pass on what arrives while the command runs."""
    async def send(data):
        if data:
            stdin.write(data)
            await stdin.drain()
        else:
            stdin.write_eof()
    try:
        while True:
            data = os.read(0, 65536)
            asyncio.run_coroutine_threadsafe(send(data), loop).result()
            if not data:
                return
    except (OSError, RuntimeError, asyncssh.Error):
        return  # the command or the connection ended first


async def main(argv):
    user, host, port, send_env, command = parse(argv)
    env = {name: os.environ[name] for name in send_env if name in os.environ}
    known_hosts = os.path.expanduser("~/.ssh/known_hosts")
    async with asyncssh.connect(host, port, username=user, known_hosts=known_hosts,
                                client_keys=[os.environ["TASKORO_TEST_KEY"]]) as conn:
        proc = await conn.create_process(command, env=env, encoding=None)
        threading.Thread(target=copy_in, args=(asyncio.get_running_loop(), proc.stdin),
                         daemon=True).start()
        await asyncio.gather(copy_out(proc.stdout, 1), copy_out(proc.stderr, 2))
        await proc.wait()
        return proc.exit_status if proc.exit_status is not None else 255


if __name__ == "__main__":
    timeout = float(os.environ.get("TASKORO_TEST_TIMEOUT", "20"))
    try:
        sys.exit(asyncio.run(asyncio.wait_for(main(sys.argv[1:]), timeout)))
    except (OSError, asyncssh.Error, asyncio.TimeoutError) as err:
        print(f"asyncssh: {type(err).__name__}: {err}", file=sys.stderr)
        sys.exit(255)
