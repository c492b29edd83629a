#!/usr/bin/env bash
# The Windows build: cross-builds the DLL, the tests and the tool with
# mingw-w64, runs the whole test suite under Wine, and checks that the DLL
# exports the same classes as the Linux library.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/windows-build
# The Linux library that scripts/test built before this step.
so=$(ls build/ci/libkorveth_ulv.so 2>/dev/null || ls build/*/libkorveth_ulv.so | head -n 1)
dll=$(ls build/windows/bin/*korveth_ulv.dll | head -n 1)
tests/windows/check-exports "$so" "$dll"
