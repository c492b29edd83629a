#!/usr/bin/env bash
# The Windows build: cross-builds the DLL, the tests and the tool with
# mingw-w64, runs the whole test suite under Wine, and checks that the DLL
# exports the same classes as the Linux library.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps  # nothing to do when scripts/test has just run it
scripts/windows-build

# The Linux library that scripts/test built before this step (or a new one):
# an optimised build, as the DLL is. (A sanitizer build at -O0 also exports
# the library's instantiations of std templates, which the DLL inlines.)
so=
for candidate in build/ci/libkorveth_ulv.so build/default/libkorveth_ulv.so; do
  if [ -f "$candidate" ]; then
    so=$candidate
    break
  fi
done
if [ -z "$so" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target korveth_ulv -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  so=build/default/libkorveth_ulv.so
fi
dll=$(ls build/windows/bin/*korveth_ulv.dll | head -n 1)
tests/windows/check-exports "$so" "$dll"
