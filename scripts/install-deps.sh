#!/usr/bin/env bash
# Installs every package needed to build, run and test the daemon on Debian 12, then builds
# libssh 0.12 into its private prefix (scripts/build-libssh.sh). Each step does nothing when what
# it makes is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang-format ccache
  zlib1g-dev dpkg-dev xz-utils libmariadb-dev libpq-dev libsqlite3-dev sqlite3
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libcpp-httplib-dev prometheus-cpp-dev
  libboost-dev libssl-dev libgtest-dev libgmock-dev
  mariadb-server mariadb-client postgresql postgresql-client
  openssh-server openssh-client git procps iproute2 python3
  libserver-starter-perl
  python3-pygit2 python3-asyncssh python3-paramiko prometheus
  haproxy clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # Service packages must not start system-wide daemons: tests start their own.
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

bash scripts/build-libssh.sh
