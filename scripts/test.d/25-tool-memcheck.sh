#!/usr/bin/env bash
# The tool's end-to-end tests once more with every run of the tool under
# valgrind's memcheck: a memory error or a definite leak makes the tool exit
# with 97, which no test expects. Uses the ci build that scripts/test has just made. The
# record tests are left out: they count chunks per second of real time, and
# under valgrind the tool is too slow to keep the pace; so are the other
# real-time tests (following a live writer, readers beside a live writer,
# the media example) and the
# browser test of plot.
set -euo pipefail
cd "$(dirname "$0")/../.."
tests=build/ci/tests/tool/ulvstore_tests
if [ ! -x "$tests" ]; then
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "$(nproc 2>/dev/null || echo 2)" --target ulvstore_tests >/dev/null
fi
# In shards run side by side (each tool run under valgrind is slow, and the
# tests do not share files): each shard has its own folder and log.
shards=$(nproc 2>/dev/null || echo 2)
[ "$shards" -gt 8 ] && shards=8
base=$PWD/build/ci/tests/tool/tmp-memcheck
pids=()
for ((i = 0; i < shards; i++)); do
  mkdir -p "$base/$i"
  KORVETH_TEST_TMP=$base/$i GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    ULVSTORE_RUNNER="valgrind -q --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=97" \
    "$tests" --gtest_brief=1 \
    --gtest_filter=-ToolTest.Record*:RealTime*:Browser*:VerdictTest.ReadersBesideAWriter* \
    >"$base/shard-$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "25-tool-memcheck: shard $i of $shards failed:" >&2
    cat "$base/shard-$i.log" >&2
  fi
done
[ "$failed" -eq 0 ] || exit 1
cat "$base"/shard-*.log | grep -E '^\[  PASSED  \]' || true
echo "25-tool-memcheck: ok ($shards shards)"
