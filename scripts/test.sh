#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: unit tests first (built alone), so
# that their faults show early, then the database and end-to-end tests; then the unit, transport
# and server tests again with AddressSanitizer and UndefinedBehaviorSanitizer, and the transport
# and server tests with ThreadSanitizer; last, the libFuzzer targets (PROXY header, exec command,
# wire decoding, limiter YAML) share 20 seconds on their corpora.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The OpenSSH 10 client of the key-exchange tests, beside the system's own.
bash scripts/fetch-openssh-client.sh

# Runs a stage and prints how long it took.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

# A compiler cache kept on this machine across runs: paths count relative to the checkout and
# its folder does not, so a fresh clone anywhere finds what an earlier one compiled.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/taskoro-ccache} CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# configure_and_build DIR [CMAKE_OPTION...] [-- TARGET...]: without targets it builds all.
configure_and_build() {
  local dir=$1 options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    "${options[@]}" >/dev/null
  cmake --build "$dir" ${1:+--target "$@"}
}

run_tests() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 "$@"
}

# Unit tests are built and run first, so that their faults show within a minute or two.
stage "unit build" configure_and_build build/test -DTASKORO_WERROR=ON -- unit_tests
stage "unit tests" run_tests build/test -L '^unit$'
stage "build" configure_and_build build/test -DTASKORO_WERROR=ON
stage "database and end-to-end tests" run_tests build/test -LE '^unit$'
# Warnings are enforced by the normal build; GCC's flow analysis under the sanitizers warns
# falsely inside the standard library (<regex>, <functional>).
stage "sanitizer build" configure_and_build build/sanitize -DTASKORO_SANITIZE=ON \
  -DTASKORO_WERROR=OFF -- unit_tests threads_tests
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
stage "sanitizer tests" run_tests build/sanitize -L '^(unit|threads)$'
# Only the tests labelled threads (the transport's and the server's) run under ThreadSanitizer.
stage "thread sanitizer build" configure_and_build build/tsan -DTASKORO_SANITIZE_THREAD=ON \
  -DTASKORO_WERROR=OFF -- threads_tests
export TSAN_OPTIONS=second_deadlock_stack=1
stage "thread sanitizer tests" run_tests build/tsan -L '^threads$'
stage "fuzzer" bash scripts/fuzz.sh 20
