#!/usr/bin/env bash
# Fuzzes the store file and the tool's readers for a fixed short budget under
# ASan and UBSan, with each target: the store (korveth_fuzz_store), the
# inspection layer with the library's policies over it (korveth_fuzz_inspect)
# and the tool's readers of outside input, restore's dump parser, plot and
# salvage (korveth_fuzz_tool). Each first replays every regression case in
# fuzz/corpus/ and every seed once, then they fuzz side by side, each for its
# share of FUZZ_SECONDS of the cores' time (60 by default, split evenly). A
# longer run: scripts/fuzz.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
if ! command -v clang++ >/dev/null; then
  echo "30-fuzz: clang++ not found (scripts/deps installs it)" >&2
  exit 1
fi
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVETH_BUILD_FUZZ=ON -DKORVETH_BUILD_TESTS=OFF -DKORVETH_BUILD_TOOLS=ON \
  -DKORVETH_BUILD_PYTHON=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
targets=(korveth_fuzz_store korveth_fuzz_inspect korveth_fuzz_tool)
cmake --build "$build" --target "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
opts=(-max_len=65536 -malloc_limit_mb=64 -timeout=10 -artifact_prefix="$build/")
cases=(fuzz/seeds/* fuzz/corpus/*)
existing=()
for c in "${cases[@]}"; do [ -f "$c" ] && existing+=("$c"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets fuzz side by side, one process each, for as long as gives
# each its share of FUZZ_SECONDS of the cores' time.
cores=$(nproc 2>/dev/null || echo 2)
side=$(( cores < ${#targets[@]} ? cores : ${#targets[@]} ))
wall=$(( (seconds + side - 1) / side ))
for target in "${targets[@]}"; do
  bin=$build/fuzz/$target
  if [ ${#existing[@]} -gt 0 ]; then
    echo "30-fuzz: $target: replaying ${#existing[@]} seeds and regression cases"
    "$bin" "${opts[@]}" -runs=1 "${existing[@]}" 2>"$build/replay-$target.log" || { tail -50 "$build/replay-$target.log"; exit 1; }
  fi
done
pids=()
for target in "${targets[@]}"; do
  bin=$build/fuzz/$target
  # A target's dictionary, when it has one: fuzz/fuzz_NAME.dict.
  dict=(); [ -f "fuzz/${target#korveth_}.dict" ] && dict=(-dict="fuzz/${target#korveth_}.dict")
  mkdir -p "$work/$target"
  echo "30-fuzz: $target: fuzzing for ${wall}s beside the others"
  "$bin" "${opts[@]}" "${dict[@]}" -max_total_time="$wall" -print_final_stats=1 \
    "$work/$target" fuzz/seeds fuzz/corpus 2>"$build/fuzz-$target.log" &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "30-fuzz: $target failed:" >&2
    tail -60 "$build/fuzz-$target.log"
  fi
  grep -E '^stat::number_of_executed_units' "$build/fuzz-$target.log" || true
done
exit "$failed"
