#!/usr/bin/env bash
# Fuzzes the store file for a fixed short budget under ASan and UBSan: first
# replays every regression case in fuzz/corpus/ and every seed once, then
# fuzzes for FUZZ_SECONDS (60 by default). A longer run: scripts/fuzz.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
if ! command -v clang++ >/dev/null; then
  echo "30-fuzz: clang++ not found (scripts/deps installs it)" >&2
  exit 1
fi
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVETH_BUILD_FUZZ=ON -DKORVETH_BUILD_TESTS=OFF -DKORVETH_BUILD_TOOLS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target korveth_fuzz_store -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
bin=$build/fuzz/korveth_fuzz_store
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
opts=(-max_len=65536 -malloc_limit_mb=64 -timeout=10 -artifact_prefix="$build/")
cases=(fuzz/seeds/* fuzz/corpus/*)
existing=()
for c in "${cases[@]}"; do [ -f "$c" ] && existing+=("$c"); done
if [ ${#existing[@]} -gt 0 ]; then
  echo "30-fuzz: replaying ${#existing[@]} seeds and regression cases"
  "$bin" "${opts[@]}" -runs=1 "${existing[@]}" 2>"$build/replay.log" || { tail -50 "$build/replay.log"; exit 1; }
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "30-fuzz: fuzzing for ${seconds}s"
if ! "$bin" "${opts[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    "$work" fuzz/seeds fuzz/corpus 2>"$build/fuzz.log"; then
  tail -60 "$build/fuzz.log"
  exit 1
fi
grep -E '^stat::number_of_executed_units' "$build/fuzz.log" || true
