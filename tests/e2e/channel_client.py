# A client that does what OpenSSH's ssh cannot: a second command on a channel that runs one,
# and floods of channel requests and channel offers. Run by channel_bounds_test.cpp:
#   channel_client.py second|flood PORT USER KEY COMMAND DAEMON_PID
# It prints what it saw, counting the daemon's threads and child processes from /proc.
import os, sys, time, paramiko
from paramiko.common import (MSG_CHANNEL_OPEN_FAILURE, MSG_CHANNEL_OPEN_SUCCESS, cMSG_CHANNEL_OPEN,
                             cMSG_CHANNEL_REQUEST)
from paramiko.message import Message

mode, port, user, key_path, command, daemon_pid = sys.argv[1:7]

def threads():
    """The daemon's threads besides its event loops and workers, which stay for later work."""
    tasks = f"/proc/{daemon_pid}/task"
    names = []
    for task in os.listdir(tasks):
        with open(f"{tasks}/{task}/comm") as comm:
            names.append(comm.read().strip())
    return sum(name not in ("worker", "loop") for name in names)

def children():
    n = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    n += f.read().rsplit(")", 1)[1].split()[1] == daemon_pid
            except OSError:
                pass
    return n

FLOOD_CHANNEL_IDS = 10000
refused_offers = 0
accepted_offers = 0
open_success = paramiko.Transport._handler_table[MSG_CHANNEL_OPEN_SUCCESS]


def count_refused_offer(transport, m):
    global refused_offers
    refused_offers += 1


def count_accepted_offer(transport, m):
    global accepted_offers
    if m.get_int() >= FLOOD_CHANNEL_IDS:
        accepted_offers += 1
        return
    m.rewind()
    open_success(transport, m)


# The offers below are made by hand, so paramiko has nothing of its own to do with their answers.
paramiko.Transport._handler_table[MSG_CHANNEL_OPEN_FAILURE] = count_refused_offer
paramiko.Transport._handler_table[MSG_CHANNEL_OPEN_SUCCESS] = count_accepted_offer


def advertisement(ch):
    data = b""
    while not data.endswith(b"0000"):
        chunk = ch.recv(65536)
        if not chunk:
            sys.exit("the command ended before its advertisement")
        data += chunk

t = paramiko.Transport(("127.0.0.1", int(port)))
t.connect(username=user, pkey=paramiko.Ed25519Key.from_private_key_file(key_path))
ch = t.open_session()
ch.exec_command(command)
advertisement(ch)
print("running", children(), flush=True)
if mode == "second":
    try:
        ch.exec_command(command)
        print("second accepted")
    except paramiko.SSHException:  # paramiko closes the channel on a failure reply
        print("second refused")
elif mode == "flood":
    before = threads()
    for _ in range(2000):
        m = Message()
        m.add_byte(cMSG_CHANNEL_REQUEST)
        m.add_int(ch.remote_chanid)
        m.add_string("exec")
        m.add_boolean(False)
        m.add_string(command)
        t._send_user_message(m)
    for i in range(200):
        m = Message()
        m.add_byte(cMSG_CHANNEL_OPEN)
        m.add_string("session")
        m.add_int(FLOOD_CHANNEL_IDS + i)
        m.add_int(2 ** 21)
        m.add_int(32768)
        t._send_user_message(m)
    # Answered once every message before it has been taken in.
    t.global_request("keepalive@openssh.com", wait=True)
    # At most 16 messages wait unanswered; every offer beyond them is answered at once (refused
    # while the queue is full). Whether the queue still holds commands or already offers when
    # the offers come depends on how fast the daemon's workers take the queued commands, so up
    # to 16 offers may still wait for their turn.
    deadline = time.monotonic() + 10
    while refused_offers + accepted_offers < 200 - 16 and time.monotonic() < deadline:
        time.sleep(0.02)
    print("flooded", threads() - before, children(), refused_offers + accepted_offers >= 200 - 16,
          flush=True)
    ch.sendall(b"0000")
    print("exit", ch.recv_exit_status())
t.close()
