#!/usr/bin/env bash
# Builds the benchmark suite (without running it: it takes minutes), so that
# it keeps compiling against the library: in the ci build, whose library and
# test support it shares, with warnings as errors. The ci build's setting is
# put back afterwards, so that its later builds leave the benchmarks out.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)
was=OFF
grep -qs '^KORVETH_BUILD_BENCH:BOOL=ON$' build/ci/CMakeCache.txt && was=ON
cmake --preset ci -DKORVETH_BUILD_BENCH=ON >/dev/null
status=0
cmake --build --preset ci -j "$jobs" || status=$?
[ "$was" = ON ] || cmake --preset ci -DKORVETH_BUILD_BENCH=OFF >/dev/null
exit "$status"
