#!/usr/bin/env bash
# The S3 suite: archive and read across against a real one-node gateway
# (scripts/s3-up), started here and stopped on every path. Uses the ci
# build that scripts/test made before this step (or makes it).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps s3
if [ ! -x build/ci/tools/ulvstore ] || [ ! -x build/ci/tests/s3/s3_write_store ]; then
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "$(nproc 2>/dev/null || echo 2)" --target ulvstore s3_write_store >/dev/null
fi
build/ci/tools/ulvstore archive --help >/dev/null ||
  { echo "45-s3: build/ci/tools/ulvstore was built without S3 support" >&2; exit 1; }
dir=$(mktemp -d)
trap 'scripts/s3-down "$dir" || true' EXIT
scripts/s3-up "$dir"
S3_DIR=$dir ULVSTORE=$PWD/build/ci/tools/ulvstore S3_WRITE_STORE=$PWD/build/ci/tests/s3/s3_write_store \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/s3
