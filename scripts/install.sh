#!/usr/bin/env bash
# Installs the build's staged installation (build/<preset>/installation: container, engine and bus) under a
# machine root with the installer stand-in, which also writes the registry values the programs read.
#   scripts/install.sh [ROOT] [PRESET]
# ROOT defaults to $LUMERIS_ROOT, else build/<preset>/root; PRESET to default. Prints the root.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${2:-default}
build=build/$preset
root=${1:-${LUMERIS_ROOT:-$PWD/$build/root}}
case "$root" in
  /*) ;;
  *) root=$PWD/$root ;;
esac
if [ ! -x "$build/outside/instavo/Instavo" ] || [ ! -d "$build/installation" ]; then
  echo "install.sh: build the $preset preset first (cmake --build --preset $preset)" >&2
  exit 1
fi
mkdir -p "$root"
LUMERIS_ROOT=$root "$build/outside/instavo/Instavo" /install "$build/installation" "$root/programfiles/Tavrix"
echo "$root"
