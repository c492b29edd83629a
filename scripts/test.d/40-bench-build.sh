#!/usr/bin/env bash
# Builds the benchmark suite (without running it: it takes minutes), so that
# it keeps compiling against the library.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/bench-build -DCMAKE_BUILD_TYPE=Release -DKORVETH_BUILD_BENCH=ON \
  -DKORVETH_BUILD_TESTS=OFF -DKORVETH_BUILD_TOOLS=OFF -DKORVETH_WERROR=ON >/dev/null
cmake --build build/bench-build -j "$jobs"
