#!/usr/bin/env bash
# Builds every libFuzzer target under fuzz/ with clang and runs each on its checked-in corpus
# fuzz/corpus/<target> for an equal share of the given time, at least 5 seconds each:
#   bash scripts/fuzz.sh [seconds] [target...]    (default 20 seconds, every target)
# New inputs go to a throw-away folder; copy interesting ones into the corpus by hand. A crash
# leaves its input in build/fuzz/<target>-crash-*; the script names the failed targets and
# exits non-zero.
#
# clang 14 cannot compile libstdc++ 12's <expected> for types with a destructor of their own, so
# the targets see fuzz/compat/expected instead (see there).
set -euo pipefail
cd "$(dirname "$0")/.."

# The code under test besides fuzz/<target>_fuzz.cpp, and the libraries it needs.
declare -A sources=(
  [proxy_header]="sshd/proxyproto/header.cpp shared/util/net.cpp"
  [exec_command]="sshd/handler/channel/git_command.cpp sshd/handler/channel/repository_path.cpp
    shared/util/text.cpp"
  [wire]="sshd/transport/wire.cpp"
  [limiter_yaml]="shared/domain/model/config.cpp shared/util/util.cpp shared/util/error.cpp"
)
declare -A libraries=(
  [proxy_header]="-lfmt"
  [limiter_yaml]="-lyaml-cpp -lfmt -ldl"
)
declare -A max_len=([proxy_header]=512 [exec_command]=512 [wire]=1024 [limiter_yaml]=4096)

seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(proxy_header exec_command wire limiter_yaml)
share=$((seconds / ${#targets[@]}))
[ "$share" -ge 5 ] || share=5

out=build/fuzz
mkdir -p "$out/obj"
compiler=(clang++)
command -v ccache >/dev/null && compiler=(ccache clang++)
flags=(-std=c++2b -O1 -g -fno-sanitize-recover=undefined -I. -Ifuzz/compat)

for target in "${targets[@]}"; do
  [ -n "${sources[$target]+set}" ] || { echo "fuzz: no target $target" >&2; exit 2; }
done

# A target's own file, then the code under test.
sources_of() { echo "fuzz/$1_fuzz.cpp" ${sources[$1]}; }
object() { echo "$out/obj/${1//\//_}.o"; }

# Every object of the chosen targets, two at a time; ccache spares the unchanged ones.
compile_all() {
  local target source pids=()
  for source in $(for target in "${targets[@]}"; do sources_of "$target"; done | xargs -n1 |
    sort -u); do
    "${compiler[@]}" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined \
      -c "$source" -o "$(object "$source")" &
    pids+=($!)
    if [ ${#pids[@]} -ge 2 ]; then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
}

link() {
  local target=$1 objects=() source
  for source in $(sources_of "$target"); do
    objects+=("$(object "$source")")
  done
  clang++ -fsanitize=fuzzer,address,undefined "${objects[@]}" ${libraries[$target]:-} \
    -o "$out/${target}_fuzz"
}

compile_all
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for target in "${targets[@]}"; do
  link "$target"
  mkdir "$work/$target"
  log="$out/$target.log"
  if "$out/${target}_fuzz" -max_total_time="$share" -max_len="${max_len[$target]}" -timeout=10 \
    -artifact_prefix="$out/$target-" -print_final_stats=1 "$work/$target" \
    "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: ${runs:-?} inputs in $share s, no fault"
  else
    tail -n 40 "$log"
    echo "fuzz $target: FAILED (log $log, input $out/$target-*)"
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed targets: ${failed[*]}"
  exit 1
fi
