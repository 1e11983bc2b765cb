#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (ASan + UBSan) and runs every test, then builds
# (without running) the fuzz targets so that they keep compiling. Each phase prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)

phase() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: phase ${name} took $((SECONDS - start)) s" >&2
}

phase setup bash scripts/setup.sh
# The layering of the tree is checked before anything is built.
phase include-check python3 scripts/check_includes.py
phase configure cmake --preset test >/dev/null
phase build cmake --build build/test -j "$jobs"
phase tests ctest --test-dir build/test -j "$jobs" --output-on-failure --no-tests=error
phase fuzz-configure cmake --preset fuzz >/dev/null
phase fuzz-build cmake --build build/fuzz -j "$jobs" --target velmora_fuzzers
