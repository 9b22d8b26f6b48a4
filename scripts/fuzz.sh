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
  [exec_command]="sshd/handler/channel/git_command.cpp sshd/handler/channel/repository_path.cpp"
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

# Objects are compiled one by one, so that ccache spares the unchanged ones.
build() {
  local target=$1 objects=() source object
  for source in "fuzz/${target}_fuzz.cpp" ${sources[$target]}; do
    object="$out/obj/${source//\//_}.o"
    "${compiler[@]}" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined \
      -c "$source" -o "$object"
    objects+=("$object")
  done
  clang++ -fsanitize=fuzzer,address,undefined "${objects[@]}" ${libraries[$target]:-} \
    -o "$out/${target}_fuzz"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for target in "${targets[@]}"; do
  build "$target"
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
