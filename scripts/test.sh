#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (unit, display under Xvfb, end to end),
# then the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
status=0
ctest --preset default -j "$jobs" || status=$?
if [ "${LUMERIS_SKIP_FUZZ:-0}" != 1 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzzers
  ctest --preset fuzz -j "$jobs" || status=$?
fi
exit $status
