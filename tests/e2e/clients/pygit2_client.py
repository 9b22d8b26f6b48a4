#!/usr/bin/python3
"""git operations through libgit2 and its libssh2 transport (pygit2):

    pygit2_client.py ls-remote URL
    pygit2_client.py clone URL DIR
    pygit2_client.py push DIR BRANCH

It logs in with the key at $TASKORO_TEST_KEY and checks the host key against
$HOME/.ssh/known_hosts, as libgit2 does by itself. ls-remote prints "NAME OID" lines. A failure prints libgit2's message and exits 1. It is killed
after $TASKORO_TEST_TIMEOUT seconds (default 20)."""
import os
import signal
import sys
import tempfile

import pygit2

KEY = os.environ["TASKORO_TEST_KEY"]


class Callbacks(pygit2.RemoteCallbacks):
    def credentials(self, url, username_from_url, allowed_types):
        return pygit2.Keypair(username_from_url, KEY + ".pub", KEY, "")

    def push_update_reference(self, refname, message):
        if message:
            raise pygit2.GitError(f"{refname}: {message}")


def ls_remote(url):
    with tempfile.TemporaryDirectory() as scratch:
        remote = pygit2.init_repository(scratch, bare=True).remotes.create("origin", url)
        for head in remote.ls_remotes(callbacks=Callbacks()):
            print(head["name"], head["oid"])


def main(argv):
    if argv[0] == "ls-remote":
        ls_remote(argv[1])
    elif argv[0] == "clone":
        pygit2.clone_repository(argv[1], argv[2], callbacks=Callbacks())
    elif argv[0] == "push":
        pygit2.Repository(argv[1]).remotes["origin"].push(
            [f"refs/heads/{argv[2]}"], callbacks=Callbacks())


if __name__ == "__main__":
    # The default action of SIGALRM ends the process even inside libgit2.
    signal.alarm(int(os.environ.get("TASKORO_TEST_TIMEOUT", "20")))
    try:
        main(sys.argv[1:])
    except (pygit2.GitError, KeyError, ValueError) as err:
        print(f"pygit2: {err}", file=sys.stderr)
        sys.exit(1)
