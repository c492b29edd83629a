#!/usr/bin/env bash
# The tool's end-to-end tests of the commands that parse outside input, once
# more with every run of the tool under valgrind's memcheck: a memory error
# or a definite leak makes the tool exit with 97, which no test expects. The
# outside input is what the tool reads from a file or a user it does not
# control: a damaged or hand-made store (check, info, salvage, cat and the
# other readers, each command's verdict), a dump (restore), the time forms
# and other arguments. Every other tool test ran under AddressSanitizer in
# the ci-asan suite already, and the fuzz stage feeds the same parsers
# under it. Uses the ci build that scripts/test has just made.
set -euo pipefail
cd "$(dirname "$0")/../.."
tests=build/ci/tests/tool/ulvstore_tests
if [ ! -x "$tests" ]; then
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "$(nproc 2>/dev/null || echo 2)" --target ulvstore_tests >/dev/null
fi
# The tests that give the tool outside input.
parsers=(
  'DumpTest.*'                   # restore's parser of dumps, damaged ones too
  'SalvageTest.*'                # salvage and cat of damaged stores
  VerdictTest.SoundFixtureReadsWhole
  VerdictTest.EachToolCommandFollowsTheTable  # every command on each damage
  VerdictTest.AChunkThatDoesNotMatchItsSum
  ChecksumsTool.AFlippedByteIsFoundAndNeverPassedOn
  FileSafety.CraftedInputsCostOnlyWhatTheirFilesHold
  FileSafety.ATotalPastSixtyFourBitFilesIsRefusedInWords
  ToolTest.BadInputGivesOneLineAndChangesNothing  # arguments
  ToolTest.TimesRelativeToNowAndInLocalTime        # the time forms
  ToolTest.InfoInPlainWordsOnAHandMadeStore
  ToolTest.InfoNamesTheFirstBrokenHeaderRule
  ToolTest.EveryCommandNamesDamageAlikeWithOneExitCode
  ToolTest.EveryCommandTreatsAnEmptyStoreAlike
  ToolTest.CheckFindsDamage
  ToolTest.CheckTellsAnInterruptedWriteFromDamage
)
# Each run of the tool under valgrind takes about a second, most of it
# valgrind's start (reading the inlined frames of the debug information is
# left out: the reports name the functions all the same). In shards run side
# by side (each tool run under valgrind is slow, and the
# tests do not share files): each shard has its own folder and log.
filter=$(IFS=:; echo "${parsers[*]}")
# A test renamed or gone must not drop out of this run unseen.
for p in "${parsers[@]}"; do
  "$tests" --gtest_list_tests --gtest_filter="$p" | grep -q '^  ' ||
    { echo "25-tool-memcheck: no test matches $p" >&2; exit 1; }
done
shards=$(nproc 2>/dev/null || echo 2)
[ "$shards" -gt 8 ] && shards=8
base=$PWD/build/ci/tests/tool/tmp-memcheck
pids=()
for ((i = 0; i < shards; i++)); do
  mkdir -p "$base/$i"
  KORVETH_TEST_TMP=$base/$i GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    ULVSTORE_RUNNER="valgrind -q --read-inline-info=no --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=97" \
    "$tests" --gtest_brief=1 \
    --gtest_filter="$filter" \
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
