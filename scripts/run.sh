#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and starts it with the given arguments
# (bash scripts/run.sh --help lists them).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)" --target velmora
exec build/release/src/velmora "$@"
