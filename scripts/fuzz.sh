#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (installed by the set-up) and runs one of them.
# usage: scripts/fuzz.sh [target [libFuzzer options...]]   (no target: build and list them)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$(nproc)"
if [ $# -eq 0 ]; then
  find build/fuzz -type f -name '*_fuzz' -perm -u+x | sort
  exit 0
fi
target=$1
shift
exe=$(find build/fuzz -type f -name "${target}" -perm -u+x | head -n 1)
[ -n "$exe" ] || { echo "fuzz: no target named $target" >&2; exit 1; }
exec "$exe" "$@"
