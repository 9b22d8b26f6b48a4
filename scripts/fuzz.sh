#!/usr/bin/env bash
# Builds the PROXY header parser's libFuzzer target with clang and runs it on the checked-in
# corpus for a bounded time: bash scripts/fuzz.sh [seconds] (default 20). New inputs it finds go
# to a throw-away folder; copy interesting ones into fuzz/corpus/proxy_header by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
out=build/fuzz
mkdir -p "$out"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. fuzz/proxy_header_fuzz.cpp sshd/proxyproto/header.cpp shared/util/net.cpp \
  -lfmt -o "$out/proxy_header_fuzz"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$out/proxy_header_fuzz" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 \
  "$work" fuzz/corpus/proxy_header
