#!/usr/bin/python3
"""A fetch of a whole repository whose client stops reading as soon as pack data arrives:

    slow_reader.py stopped|unread PORT USER KEY COMMAND

stopped: the client stops its own process (every thread) until SIGCONT, so that nothing reads
         the socket and it fills up; its SSH window is too large to run out first.
unread:  the client reads the socket on, but not the channel, so that its SSH window runs out;
         it reads the channel again once a line arrives on its standard input.

It asks git for every reference without capabilities, so that the pack comes without side band,
says "stalled" on standard error when it stops reading, and writes the pack to standard output."""
import os
import signal
import sys
import warnings

warnings.simplefilter("ignore")  # the cryptography package's notes
import paramiko  # noqa: E402

mode, port, user, key_path, command = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6]
WINDOW = {"stopped": 1 << 30, "unread": None}[mode]


class Channel:
    def __init__(self, channel):
        self.channel, self.buf = channel, b""

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.channel.recv(65536)
            if not chunk:
                sys.exit(f"the stream ended early: {self.buf[:64]!r}")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def pkt_line(self):
        length = int(self.read(4), 16)
        return self.read(length - 4) if length else b""


def pkt_line(text):
    return f"{len(text) + 4:04x}{text}".encode()


transport = paramiko.Transport(("127.0.0.1", port))
transport.connect(username=user, pkey=paramiko.Ed25519Key.from_private_key_file(key_path))
channel = transport.open_session(window_size=WINDOW)
channel.exec_command(command)
stream = Channel(channel)
wants = []
while line := stream.pkt_line():
    name = line.split(b"\0")[0].split()[0].decode()
    if name not in wants:
        wants.append(name)
channel.sendall(b"".join(pkt_line(f"want {w}\n") for w in wants) + b"0000" + pkt_line("done\n"))
if stream.pkt_line() != b"NAK\n":
    sys.exit("no NAK")
stream.read(4)  # "PACK"
print("stalled", file=sys.stderr, flush=True)
if mode == "stopped":
    os.kill(os.getpid(), signal.SIGSTOP)
else:
    sys.stdin.readline()
out = sys.stdout.buffer
out.write(b"PACK" + stream.buf)
while chunk := channel.recv(65536):
    out.write(chunk)
out.flush()
sys.exit(channel.recv_exit_status())
