#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the fuzz targets for a bounded time first,
# then unit, display (each starts its own Xvfb) and end-to-end tests, then the unit tests once more under ASan
# and UBSan (the asan preset: any finding, undefined behaviour included, fails the test), whose summary closes
# the output. LUMERIS_SKIP_FUZZ=1 or LUMERIS_SKIP_ASAN=1 leaves those parts out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
status=0
if [ "${LUMERIS_SKIP_FUZZ:-0}" != 1 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzzers
  ctest --preset fuzz -j "$jobs" || status=$?
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" || status=$?
if [ "${LUMERIS_SKIP_ASAN:-0}" != 1 ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs" -L unit || status=$?
fi
exit $status
