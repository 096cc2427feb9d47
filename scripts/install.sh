#!/usr/bin/env bash
# Installs the build's staged installation (build/<preset>/installation: container, engine, bus and the
# installer) under a machine root with the installer stand-in, which also writes the registry values the
# programs read.
#   scripts/install.sh [ROOT] [PRESET]
# ROOT defaults to $LUMERIS_ROOT, else build/<preset>/root; a relative ROOT is taken from the folder the script
# is run in. PRESET defaults to default. Prints the root.
set -euo pipefail
umask 022
preset=${2:-default}
root=${1:-${LUMERIS_ROOT:-}}
case "$root" in
  '') ;;
  /*) ;;
  *) root=$PWD/$root ;;
esac
cd "$(dirname "$0")/.."
build=build/$preset
root=${root:-$PWD/$build/root}
if [ ! -x "$build/outside/instavo/Instavo" ] || [ ! -d "$build/installation" ]; then
  echo "install.sh: build the $preset preset first (cmake --build --preset $preset)" >&2
  exit 1
fi
mkdir -p "$root"
LUMERIS_ROOT=$root "$build/outside/instavo/Instavo" /install "$build/installation" "$root/programfiles/Tavrix"
echo "$root"
