#!/usr/bin/env bash
# Installs what is needed, builds the system and the demo package (build/default/demo.pam, signed with the
# build's key). The host program's run on that package is added here when the host program exists.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build/default/tools/pamwriter/pamwriter --format 4 --compress --out build/default/demo.pam tools/pamwriter/demo
echo "built in build/default; demo package: build/default/demo.pam"
