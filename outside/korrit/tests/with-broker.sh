#!/bin/sh
# Runs a command on a bus of its own: a temporary run-time folder named by KORRIT_RUNTIME_DIR and a broker
# serving it, stopped afterwards with any broker the command's processes started.
#   with-broker.sh BROKER COMMAND [ARGUMENT...]
set -eu
broker=$1
shift
dir=$(mktemp -d /tmp/korrit-run-XXXXXX)
mkdir -m 700 "$dir/korrit"
KORRIT_RUNTIME_DIR=$dir
export KORRIT_RUNTIME_DIR
unset KORRIT_NO_BROKER
"$broker" --folder "$dir/korrit" --idle-exit 0 2>>"$dir/korrit/broker.log" &
tries=0
until grep -q "listening on" "$dir/korrit/broker.log" 2>/dev/null || [ $tries -ge 500 ]; do
  sleep 0.01
  tries=$((tries + 1))
done
status=0
"$@" || status=$?
kill "$!" 2>/dev/null || true
wait "$!" 2>/dev/null || true
if [ -s "$dir/korrit/broker.lock" ]; then kill "$(cat "$dir/korrit/broker.lock")" 2>/dev/null || true; fi
rm -rf "$dir"
exit $status
