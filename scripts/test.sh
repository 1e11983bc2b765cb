#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (ASan + UBSan) and runs every test, then builds
# (without running) the fuzz targets so that they keep compiling.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# The layering of the tree is checked before anything is built.
python3 scripts/check_includes.py
jobs=$(nproc)
cmake --preset test >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test -j "$jobs" --output-on-failure --no-tests=error
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$jobs" --target velmora_fuzzers
