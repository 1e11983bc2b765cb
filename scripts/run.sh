#!/usr/bin/env bash
# Installs what is missing, builds the optimised configuration and starts the program. Until the program
# exists it runs every benchmark once, briefly, so that the optimised build is exercised end to end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x build/release/src/velmora ]; then
  exec build/release/src/velmora "$@"
fi
echo "run: the velmora program is not built yet; running the benchmarks of build/release/bench instead." >&2
mapfile -t benches < <(find build/release/bench -mindepth 2 -maxdepth 2 -type f -perm -u+x | sort)
[ ${#benches[@]} -gt 0 ] || { echo "run: no benchmark was built" >&2; exit 1; }
for bench in "${benches[@]}"; do
  echo "== ${bench#build/release/}"
  "$bench" --benchmark_min_time=0.05
done
