#!/usr/bin/env bash
# Builds the SSH library the daemon links: the newest libssh 0.12.x that Debian's testing and
# unstable suites offer as a source package (Debian 12's own libssh 0.10 has no post-quantum key
# exchange). The source comes through a private apt sources list, the static library goes into
# a private prefix (default /opt/taskoro-libssh-0.12, TASKORO_LIBSSH_PREFIX overrides it), and
# the daemon links it in: no other program on the machine sees it. A second run with the same
# version offered builds nothing; the suites are looked at again once a day.
#   bash scripts/build-libssh.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/private-apt.sh

prefix=${TASKORO_LIBSSH_PREFIX:-/opt/taskoro-libssh-0.12}
work=/var/cache/taskoro-libssh
stamp=$prefix/debian-version

built=$(cat "$stamp" 2>/dev/null || true)
if [ "$(id -u)" -ne 0 ]; then
  if [ -n "$built" ]; then
    echo "libssh: $built in $prefix (not root: newer 0.12.x releases are not looked for)"
    exit 0
  fi
  echo "libssh: no libssh 0.12 in $prefix yet; run bash scripts/build-libssh.sh as root" >&2
  exit 1
fi

# Another checkout on this machine may be building it right now: wait for it.
mkdir -p "$work"
exec 9>"$work/lock"
flock 9
built=$(cat "$stamp" 2>/dev/null || true)

private_apt_init "$work/apt" \
  'deb-src http://deb.debian.org/debian testing main' \
  'deb-src http://deb.debian.org/debian unstable main'
if ! private_apt_update; then
  if [ -n "$built" ]; then
    echo "libssh: Debian's suites cannot be read now; keeping libssh $built in $prefix" >&2
    exit 0
  fi
  echo "libssh: cannot read the source packages of Debian testing/unstable" >&2
  exit 1
fi
version=$(apt-cache "${private_apt[@]}" showsrc libssh | sed -n 's/^Version: //p' |
  grep -E '^0\.12\.' | sort -V | tail -n 1 || true)
if [ -z "$version" ]; then
  echo "libssh: Debian testing/unstable offer no libssh 0.12.x source package" >&2
  exit 1
fi
if [ "$version" = "$built" ]; then
  echo "libssh: $version (Debian's source package) already built in $prefix"
  exit 0
fi
echo "libssh: building $version, the newest 0.12.x of Debian testing/unstable, into $prefix"

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/taskoro-ccache} CCACHE_BASEDIR=$work/src
  export CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

src=$work/src/$version
rm -rf "$src" "$work/stage"
mkdir -p "$src"
(cd "$src" && apt-get "${private_apt[@]}" source -q=2 "libssh=$version" >/dev/null)
# Only what a server needs: no GSSAPI, SFTP, examples, or commands run from a configuration file.
# Static and position independent, so that the daemon carries it and no run-time path matters.
cmake -S "$src/libssh-${version%-*}" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "${launcher[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DWITH_GSSAPI=OFF \
  -DWITH_SFTP=OFF -DWITH_EXAMPLES=OFF -DWITH_EXEC=OFF -DWITH_PCAP=OFF -DUNIT_TESTING=OFF \
  -DWITH_SYMBOL_VERSIONING=OFF >/dev/null
cmake --build "$src/build" -j 2 >/dev/null
DESTDIR=$work/stage cmake --install "$src/build" >/dev/null
echo "$version" >"$work/stage$prefix/debian-version"
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
mv "$work/stage$prefix" "$prefix"
rm -rf "$work/stage" "$src"
echo "libssh: $version built in $prefix"
