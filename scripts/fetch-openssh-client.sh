#!/usr/bin/env bash
# Unpacks the OpenSSH 10 client of Debian's bookworm-backports suite into a private folder (default
# /opt/taskoro-openssh-client, TASKORO_OPENSSH_CLIENT_DIR overrides it) for the tests that need a
# client with ML-KEM key exchange. The package is fetched through a private apt sources list and
# unpacked with dpkg -x, never installed: the system's ssh stays Debian 12's own. Prints the path
# of the unpacked ssh; a second run fetches nothing.
#   bash scripts/fetch-openssh-client.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/private-apt.sh

dir=${TASKORO_OPENSSH_CLIENT_DIR:-/opt/taskoro-openssh-client}
ssh=$dir/usr/bin/ssh
work=/var/cache/taskoro-openssh-client
# Another checkout on this machine may be fetching it right now: wait for it.
mkdir -p "$work"
exec 9>"$work/lock"
flock 9
if [ -x "$ssh" ]; then
  echo "OpenSSH client: $("$ssh" -V 2>&1) in $ssh"
  exit 0
fi
private_apt_init "$work/apt" 'deb http://deb.debian.org/debian bookworm-backports main'
private_apt_update
version=$(apt-cache "${private_apt[@]}" madison openssh-client |
  awk -F'|' '$3 ~ /bookworm-backports/ {gsub(/ /, "", $2); print $2}' | sort -V | tail -n 1)
case "$version" in
  *:1[0-9].*) ;;
  *)
    echo "OpenSSH client: bookworm-backports offers no OpenSSH 10 or later (found '$version')" >&2
    exit 1
    ;;
esac
rm -rf "$work/deb" "$dir.new"
mkdir -p "$work/deb"
(cd "$work/deb" && apt-get "${private_apt[@]}" download -q=2 "openssh-client=$version")
dpkg -x "$work/deb"/openssh-client_*.deb "$dir.new"
rm -rf "$dir" "$work/deb"
mv "$dir.new" "$dir"
echo "OpenSSH client: $("$ssh" -V 2>&1) (openssh-client $version) in $ssh"
