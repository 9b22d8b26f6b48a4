#!/usr/bin/python3
"""Opens connections to the daemon and drops each at a point of the handshake picked at random:

    drop_connections.py PORT USER GOOD_KEY REFUSED_KEY COUNT SEED

GOOD_KEY logs in, REFUSED_KEY is refused. Each connection ends either with a plain close or with
a reset. Prints how many connections were dropped at each point; exits with 1 when a connection
did not reach its point (the daemon closed it first or answered something unexpected)."""
import collections
import concurrent.futures
import os
import random
import socket
import struct
import sys
import warnings

warnings.simplefilter("ignore")  # the cryptography package's notes
import paramiko  # noqa: E402

port, user, good_key, refused_key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
count, seed = int(sys.argv[5]), int(sys.argv[6])
COMMAND = "git-upload-pack '/PROJ/repo.git'"
TIMEOUT = 10


class Peer:
    """The client side of an unencrypted SSH connection, spoken by hand."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buf = b""

    def recv_more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the daemon closed the connection")
        self.buf += chunk

    def identification(self):
        self.sock.sendall(b"SSH-2.0-DropTest_1.0\r\n")
        while b"\r\n" not in self.buf:
            self.recv_more()
        line, self.buf = self.buf.split(b"\r\n", 1)
        if not line.startswith(b"SSH-2.0-"):
            raise ConnectionError(f"no identification: {line!r}")

    def packet(self):
        """The payload of the next packet, as long as no keys are in use."""
        while len(self.buf) < 4 or len(self.buf) < 4 + struct.unpack(">I", self.buf[:4])[0]:
            self.recv_more()
        length = struct.unpack(">I", self.buf[:4])[0]
        body, self.buf = self.buf[4 : 4 + length], self.buf[4 + length :]
        return body[1 : len(body) - body[0]]

    def send(self, payload):
        padding = 8 - (len(payload) + 5) % 8
        padding += 8 if padding < 4 else 0
        body = bytes([padding]) + payload + os.urandom(padding)
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def expect(self, message):
        payload = self.packet()
        if payload[0] != message:
            raise ConnectionError(f"message {payload[0]} instead of {message}")


def name_list(*names):
    text = ",".join(names).encode()
    return struct.pack(">I", len(text)) + text


def kexinit():
    return (
        bytes([20])
        + os.urandom(16)
        + name_list("curve25519-sha256", "curve25519-sha256@libssh.org")
        + name_list("ssh-ed25519")
        + name_list("aes128-ctr") * 2
        + name_list("hmac-sha2-256") * 2
        + name_list("none") * 2
        + name_list() * 2
        + bytes([0])
        + struct.pack(">I", 0)
    )


def raw(steps):
    peer = Peer()
    if steps >= 1:
        peer.identification()
    if steps >= 2:
        peer.expect(20)  # the daemon's KEXINIT
        peer.send(kexinit())
    if steps >= 3:
        peer.send(bytes([30]) + struct.pack(">I", 32) + os.urandom(32))  # KEX_ECDH_INIT
        peer.expect(31)  # KEX_ECDH_REPLY; the daemon now waits for our NEWKEYS
    return peer.sock


def logged_in(key_path, then=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    transport = paramiko.Transport(sock)
    transport.start_client(timeout=TIMEOUT)
    if key_path is None:
        try:
            transport.auth_none(user)
        except paramiko.BadAuthenticationType:
            pass
    else:
        try:
            transport.auth_publickey(user, paramiko.Ed25519Key.from_private_key_file(key_path))
        except paramiko.AuthenticationException:
            if key_path == good_key:
                raise
    if then is not None:
        then(transport)
    return sock, transport


def shell(transport):
    transport.open_session(timeout=TIMEOUT).invoke_shell()


def command(transport):
    channel = transport.open_session(timeout=TIMEOUT)
    channel.exec_command(COMMAND)
    if not channel.recv(1):
        raise ConnectionError("the command sent nothing")


POINTS = {
    "tcp connect": lambda: raw(0),
    "identification": lambda: raw(1),
    "kexinit": lambda: raw(2),
    "key exchange reply": lambda: raw(3),
    "auth none": lambda: logged_in(None),
    "refused key": lambda: logged_in(refused_key),
    "login": lambda: logged_in(good_key),
    "shell": lambda: logged_in(good_key, shell),
    "running command": lambda: logged_in(good_key, command),
}


def drop(point, reset):
    opened = POINTS[point]()
    sock, transport = opened if isinstance(opened, tuple) else (opened, None)
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    if transport is not None:
        transport.close()
    sock.close()
    return point


def main():
    rng = random.Random(seed)
    plans = [(rng.choice(list(POINTS)), rng.random() < 0.5) for _ in range(count)]
    dropped = collections.Counter()
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        futures = [pool.submit(drop, point, reset) for point, reset in plans]
        for (point, _), future in zip(plans, futures):
            try:
                dropped[future.result()] += 1
            except Exception as e:  # noqa: BLE001 - every failure is reported the same way
                failed += 1
                print(f"{point} failed: {type(e).__name__}: {e}", file=sys.stderr)
    for point in POINTS:
        print(f"{point}: {dropped[point]}")
    sys.exit(1 if failed else 0)


main()
