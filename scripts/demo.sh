#!/usr/bin/env bash
# The main job: installs what is needed, builds the system and the demo package (build/default/demo.pam,
# signed with the build's key), installs the build under a machine root (LUMERIS_ROOT, else
# build/default/root) and starts LumerisHost on the demo package with a title and a size.
# With a display the window stays until it is closed. Without one the script starts Xvfb, waits for the
# window's Shown event on the bus, saves a screenshot (PNG), prints its path and the log files' paths, destroys
# the window through a request from the bus tool and exits with the host program's exit code.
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

# Headless: a private X server and a private bus folder for the run (the programs start their broker there).
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
runtime=$(mktemp -d)
cleanup() {
  if [ -f "$runtime/korrit/broker.lock" ]; then kill "$(cat "$runtime/korrit/broker.lock")" 2>/dev/null || true; fi
  kill $xvfb 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT
export DISPLAY=$display KORRIT_RUNTIME_DIR=$runtime
unset KORRIT_NO_BROKER
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
korrit=$root/programfiles/Tavrix/Zorbel/korrit

# The window's Shown event and the host's answer to the page's context query, watched from another process.
"$korrit" monitor UiContainer.Window.Shown --count 1 --for 60000 >"$runtime/shown.txt" 2>"$runtime/monitor.txt" &
monitor=$!
"$korrit" monitor LumerisHost.Context.Reply --count 1 --for 60000 >/dev/null 2>"$runtime/page.txt" &
page=$!
for _ in $(seq 100); do
  grep -q monitoring "$runtime/monitor.txt" 2>/dev/null && grep -q monitoring "$runtime/page.txt" 2>/dev/null && break
  sleep 0.1
done

"$host" "${args[@]}" &
hostpid=$!
while kill -0 $monitor 2>/dev/null && kill -0 $hostpid 2>/dev/null; do sleep 0.1; done
shown=0
grep -q '"windowID":"DemoWindow"' "$runtime/shown.txt" && shown=1
kill $monitor 2>/dev/null || true
status=0
[ $shown = 1 ] || kill $page 2>/dev/null || true
if [ $shown = 1 ]; then
  # The page has asked the host over the bus once the reply goes out; then its text is painted.
  while kill -0 $page 2>/dev/null && kill -0 $hostpid 2>/dev/null; do sleep 0.1; done
  # A busy machine paints late: the screenshot is taken again until it shows the page with the reply (at most
  # about 20 s; the last one is kept either way).
  shot=$build/demo-screenshot.png
  for _ in $(seq 40); do
    sleep 0.5
    import -window root "$shot"
    bash scripts/check-demo-screenshot.sh "$shot" >/dev/null 2>&1 && break
  done
  echo "screenshot: $shot"
  # Ended as any product ends it: a destroy request on the bus.
  if ! "$korrit" request UI_CONTAINER.DESTROY_WINDOW '{"windowID":"DemoWindow"}' --timeout 10000; then
    echo "the destroy request got no answer"
  fi
  for _ in $(seq 150); do kill -0 $hostpid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $hostpid 2>/dev/null; then
    echo "LumerisHost did not end after its window was destroyed"
    kill -TERM $hostpid 2>/dev/null || true
  fi
  wait $hostpid || status=$?
else
  wait $hostpid || status=$?
  echo "LumerisHost ended with $status before its window was shown"
  [ $status = 0 ] && status=1
fi
print_logs
exit $status
