#!/usr/bin/env bash
# The Python module: builds it for the system's interpreter (not an
# interpreter earlier on PATH), or takes the ci build's, runs its pytest
# suite from the build tree (where the ci suite has not just run it), checks
# the stub, then installs it into a temporary prefix and imports it from there.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)
build=build/python
python=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The ci build serves when it has the module for that interpreter (as
# scripts/test has just made it); otherwise a build of the module alone.
if grep -qs "^Python3_EXECUTABLE:FILEPATH=$python\$" build/ci/CMakeCache.txt &&
   grep -qs '^KORVETH_BUILD_PYTHON:BOOL=ON$' build/ci/CMakeCache.txt; then
  build=build/ci
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVETH_WERROR=ON \
    -DKORVETH_BUILD_TESTS=OFF -DKORVETH_BUILD_TOOLS=OFF -DKORVETH_BUILD_PYTHON=ON \
    -DPython3_EXECUTABLE="$python" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target korveth_ulv_python >"$tmp/build.log" \
  || { cat "$tmp/build.log"; exit 1; }
# The pytest suite, unless the ctest run of that same build has just run it
# (scripts/test says so in KORVETH_PYTEST_DONE).
if [ "${KORVETH_PYTEST_DONE:-}" != "$build" ]; then
  PYTHONPATH=$PWD/$build/python/module PYTHONDONTWRITEBYTECODE=1 \
    "$python" -m pytest -q -p no:cacheprovider python/tests
fi

# The stub matches the module (mypy.stubtest, from a scratch directory for
# its cache), and types a program as intended (python/typecheck).
module=$PWD/$build/python/module
(cd "$tmp" && PYTHONPATH=$module MYPYPATH=$module "$python" -m mypy.stubtest \
  --allowlist "$OLDPWD/python/stubtest-allowlist.txt" korveth_ulv)
MYPYPATH=$module "$python" python/typecheck/run.py

cmake --install "$build" --prefix "$tmp/prefix" --component python >/dev/null
cmake --install "$build" --prefix "$tmp/prefix" --component runtime >/dev/null
site=$(sed -n 's/^KORVETH_INSTALL_PYTHONDIR:STRING=//p' "$build/CMakeCache.txt")
PYTHONPATH=$tmp/prefix/$site "$python" -c '
import korveth_ulv, sys
assert korveth_ulv.__file__.startswith(sys.argv[1]), korveth_ulv.__file__
print("installed module:", korveth_ulv.__file__)
' "$tmp/prefix/$site"
for stub in korveth_ulv.pyi korveth_ulv-stubs/__init__.pyi; do
  [ -f "$tmp/prefix/$site/$stub" ] || { echo "missing from the install: $stub" >&2; exit 1; }
done
echo "python: ok"
