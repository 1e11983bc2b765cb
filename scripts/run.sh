#!/usr/bin/env bash
# Installs what is missing, builds the optimised configuration and starts the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x build/release/src/velmora ]; then
  exec build/release/src/velmora "$@"
fi
echo "run: the velmora program is not built yet; the libraries and benchmarks under build/release are." >&2
