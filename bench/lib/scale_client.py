#!/usr/bin/python3
"""Holds authenticated SSH connections for bench/lib/scale_bench.py and held_bench.py:
asyncssh (Debian's python3-asyncssh, hence /usr/bin/python3) on one asyncio loop.

    scale_client.py --port PORT --user USER --key FILE --known-hosts FILE
                    --sources ADDR,ADDR,... --concurrency N [--command COMMAND]

Without --command a connection opens no channel. With it, each connection runs COMMAND (a git
command such as git-upload-pack '/BENCH/synthetic.git') on one session channel, reads its
output up to the first flush packet (git's reference advertisement) and then sends nothing:
the command stays running, waiting for its client. Such a connection counts as held while its
channel is open.

Commands come on standard input, one a line; each is answered by one JSON line on standard
output:

    open N SECONDS   opens N more connections to 127.0.0.1:PORT, at most N at a time of
                     --concurrency, taking the source addresses in turn; what is not logged in
                     (with --command: whose advertisement has not arrived) after SECONDS is
                     given up. Answers {"held", "opened", "failed", "errors"}.
    count            answers {"held"}: the connections still open.

The end of standard input closes every connection and ends the process.
"""
import argparse
import asyncio
import collections
import json
import socket
import sys
import time
import warnings

warnings.simplefilter("ignore")  # the cryptography package's deprecation notes
import asyncssh  # noqa: E402

# Not named by the socket module of Python 3.11.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org"]


class FromSource:
    """asyncssh's hook for a connection of one's own: TCP from one source address, its port
    picked at connect time by the kernel for the whole address pair, so that tens of thousands
    of connections do not exhaust the ports a bind would pick from."""

    def __init__(self, source: str):
        self.source = source

    async def create_connection(self, session_factory, host, port):
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            sock.bind((self.source, 0))
            sock.setblocking(False)
            await loop.sock_connect(sock, (host, port))
            return await loop.create_connection(session_factory, sock=sock)
        except BaseException:
            sock.close()
            raise


class Held(asyncssh.SSHClient):
    """Leaves the set of open connections when its connection closes."""

    def __init__(self, held: set):
        self.held = held
        self.conn = None

    def connection_made(self, conn):
        self.conn = conn

    def connection_lost(self, exc):
        self.held.discard(self.conn)


class Advertised(asyncssh.SSHClientSession):
    """A git command's session: `advertised` is done once the pkt-lines up to the first flush
    packet have arrived; it never writes. When the channel closes, so does its connection."""

    def __init__(self, conn):
        self.conn = conn
        self.buf = b""
        self.advertised = asyncio.get_running_loop().create_future()
        # A failure after the wait was given up is read here, so asyncio does not report it.
        self.advertised.add_done_callback(lambda f: f.cancelled() or f.exception())

    def data_received(self, data, datatype):
        if datatype is not None or self.advertised.done():
            return   # standard error, or output past the advertisement
        self.buf += data
        while len(self.buf) >= 4:
            try:
                size = int(self.buf[:4], 16)
            except ValueError:
                self._fail(f"not a pkt-line: {self.buf[:16]!r}")
                return
            if size == 0:
                self.advertised.set_result(None)
                self.buf = b""
                return
            if size < 4 or len(self.buf) < size:
                return
            self.buf = self.buf[size:]

    def _fail(self, why: str):
        if not self.advertised.done():
            self.advertised.set_exception(ConnectionError(why))

    def connection_lost(self, exc):
        self._fail(f"channel closed before the advertisement: {exc}" if exc else
                   "channel closed before the advertisement")
        self.conn.close()


class Holder:
    def __init__(self, args):
        self.port = args.port
        self.command = args.command
        self.sources = args.sources.split(",")
        self.concurrency = args.concurrency
        self.held: set = set()
        self.next_source = 0
        # Key, known hosts and algorithms are read once for every connection.
        self.options = asyncssh.SSHClientConnectionOptions(
            username=args.user, client_keys=[asyncssh.read_private_key(args.key)],
            known_hosts=asyncssh.read_known_hosts(args.known_hosts), agent_path=None,
            config=[], kex_algs=KEX, preferred_auth="publickey", keepalive_interval=0)

    async def open_one(self, limit: float):
        deadline = time.monotonic() + limit
        source = self.sources[self.next_source % len(self.sources)]
        self.next_source += 1
        try:
            conn = await asyncio.wait_for(
                asyncssh.connect("127.0.0.1", self.port, tunnel=FromSource(source),
                                 options=self.options, client_factory=lambda: Held(self.held)),
                timeout=limit)
        except asyncio.TimeoutError:
            raise TimeoutError("not logged in in time") from None
        if self.command:
            try:
                await asyncio.wait_for(self.start_command(conn),
                                       timeout=max(0.1, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                conn.close()
                raise TimeoutError("logged in, no advertisement in time") from None
            except BaseException:
                conn.close()
                raise
        self.held.add(conn)

    async def start_command(self, conn):
        """Runs the command on a session of `conn` and waits for its advertisement."""
        _, session = await conn.create_session(lambda: Advertised(conn), self.command,
                                               encoding=None)
        await session.advertised

    async def open(self, count: int, seconds: float) -> dict:
        deadline = time.monotonic() + seconds
        left = count
        opened = failed = 0
        errors: collections.Counter = collections.Counter()

        async def worker():
            nonlocal left, opened, failed
            while left > 0 and (limit := deadline - time.monotonic()) > 0:
                left -= 1
                try:
                    await self.open_one(limit)
                    opened += 1
                except (OSError, asyncssh.Error, asyncio.TimeoutError) as e:
                    failed += 1
                    errors[f"{type(e).__name__}: {e}"[:120]] += 1

        await asyncio.gather(*(worker() for _ in range(min(self.concurrency, count))))
        return {"held": len(self.held), "opened": opened, "failed": failed,
                "not_tried": left, "errors": dict(errors.most_common(5))}

    async def close(self):
        conns = list(self.held)
        for conn in conns:
            conn.close()
        if conns:
            await asyncio.wait([asyncio.ensure_future(c.wait_closed()) for c in conns],
                               timeout=20)


def answer(obj: dict) -> None:
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--known-hosts", required=True)
    ap.add_argument("--sources", required=True)
    ap.add_argument("--concurrency", type=int, default=100)
    ap.add_argument("--command", default=None)
    holder = Holder(ap.parse_args())

    loop = asyncio.get_running_loop()
    commands = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(commands), sys.stdin)
    while line := (await commands.readline()).decode():
        words = line.split()
        if words[:1] == ["open"] and len(words) == 3:
            answer(await holder.open(int(words[1]), float(words[2])))
        elif words == ["count"]:
            answer({"held": len(holder.held)})
        else:
            answer({"error": f"unknown command: {line.strip()}"})
    await holder.close()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
