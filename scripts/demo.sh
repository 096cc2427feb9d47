#!/usr/bin/env bash
# Installs what is needed and builds the system; the host program's demo run is added here when it exists.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo "built in build/default"
