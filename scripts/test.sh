#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the fuzz targets for a bounded time first,
# then unit, display (each starts its own Xvfb; the window layer's and the container's run a second time as
# "wm:<case>", label display-wm, with openbox managing that Xvfb) and end-to-end tests, then README command 1
# (scripts/demo.sh) without a display with a check of its screenshot (scripts/check-demo-screenshot.sh), then
# the unit tests once more under ASan and UBSan (the asan preset: any finding, undefined behaviour included,
# fails the test), whose summary closes the output. LUMERIS_SKIP_FUZZ=1 or LUMERIS_SKIP_ASAN=1 leaves those
# parts out.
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
# README command 1 as it runs without a display, on the build above and in a machine root of its own; its
# screenshot must show the painted page and the badge the page shows once the bus reply arrived.
shot=build/default/demo-screenshot.png
rm -f "$shot"
demo_root=$(mktemp -d)
demo_status=0
env -u DISPLAY LUMERIS_ROOT="$demo_root" bash scripts/demo.sh || demo_status=$?
if [ $demo_status != 0 ]; then
  echo "scripts/demo.sh ended with $demo_status; the last lines of its programs' logs:"
  find "$demo_root/programdata" -name '*.log' -exec iconv -f UTF-16LE -t UTF-8 {} + 2>/dev/null | tail -n 40 || true
  status=$demo_status
fi
bash scripts/check-demo-screenshot.sh "$shot" || status=$?
rm -rf "$demo_root"
if [ "${LUMERIS_SKIP_ASAN:-0}" != 1 ]; then
  # The engine library and the delegate carry no sanitizer: the asan build takes them from the default build
  # above instead of building them a second time, which it can once it has that build's keys (copied in before
  # its first configure; a build with keys of its own makes them itself).
  if [ ! -e build/asan/CMakeCache.txt ]; then
    mkdir -p build/asan
    cp -r build/default/signing build/default/pamkeys build/asan/
  fi
  cmake --preset asan -DLUMERIS_PLAIN_BUILD="$PWD/build/default" >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs" -L unit || status=$?
fi
exit $status
