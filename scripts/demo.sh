#!/usr/bin/env bash
# The main job: installs what is needed, builds the system and the demo package (build/default/demo.pam,
# signed with the build's key), installs the build under a machine root (LUMERIS_ROOT, else
# build/default/root) and starts LumerisHost on the demo package with a title and a size.
# With a display the window stays until it is closed. Without one the script starts Xvfb, waits for the
# window, saves a screenshot (PNG), prints its path and the log files' paths, then ends the window and
# exits with the host program's exit code.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build=$PWD/build/default
"$build/tools/pamwriter/pamwriter" --format 4 --compress --out "$build/demo.pam" tools/pamwriter/demo
root=$(bash scripts/install.sh "${LUMERIS_ROOT:-$build/root}")
export LUMERIS_ROOT=$root
host=$root/programfiles/Tavrix/Lumeris/LumerisHost
logs=$root/programdata/Tavrix/TVXLOGS
args=(-pam="$build/demo.pam" -uniqueId=DemoWindow -context=demo -title="Lumeris demo" -width=900 -height=600)
echo "installed under $root"

print_logs() {
  echo "log files:"
  find "$logs" -name '*.log' -print 2>/dev/null | sed 's/^/  /'
}

if [ -n "${DISPLAY:-}" ]; then
  status=0
  "$host" "${args[@]}" || status=$?
  print_logs
  exit $status
fi

# Headless: a private X server for the run.
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$host" "${args[@]}" &
hostpid=$!
shown=0
for _ in $(seq 300); do
  if ! kill -0 $hostpid 2>/dev/null; then break; fi
  if xwininfo -root -tree 2>/dev/null | grep -q '"Lumeris demo"'; then shown=1; break; fi
  sleep 0.1
done
if [ $shown = 1 ]; then
  sleep 2  # the first paint
  shot=$build/demo-screenshot.png
  import -window root "$shot"
  echo "screenshot: $shot"
  kill -TERM $hostpid 2>/dev/null || true
fi
status=0
wait $hostpid || status=$?
if [ $shown = 0 ]; then
  echo "LumerisHost ended with $status before its window was shown"
elif [ $status = 143 ]; then
  status=0  # ended by the script after the screenshot
fi
print_logs
exit $status
