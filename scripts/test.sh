#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: once as a normal build and
# once with AddressSanitizer and UndefinedBehaviorSanitizer; last, the PROXY header parser's
# fuzzer runs for 20 seconds on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600
}

echo "== normal build"
run_suite build/test -DTASKORO_WERROR=ON
# Warnings are enforced by the normal build; GCC's flow analysis under the sanitizers warns
# falsely inside the standard library (<regex>, <functional>).
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/sanitize -DTASKORO_SANITIZE=ON -DTASKORO_WERROR=OFF
echo "== fuzzer"
bash scripts/fuzz.sh 20
