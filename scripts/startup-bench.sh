#!/usr/bin/env bash
# Start-up benchmark: the optimised program under its own Xvfb against the stand-in service, from launch to
# its log line for the first drawn frame, with its resident memory then (/proc/PID/status) and, for a start
# after linking, once its account is connected. One home is linked through the stand-in's phone first and
# each linked start runs on a copy of it (an empty archive); first starts run on a fresh home. Both are set
# against a bare SDL2 window with a GL context in the same run, and the ratios are printed.
# Goals: first frame within 250 ms, at most 60 MB resident.
#   bash scripts/startup-bench.sh [--runs N] [--cores 0,1] [benchmark flags...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=7
cores=0,1
rest=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) rest+=("$1"); shift ;;
  esac
done
build="$root/build/release"
[ -f "$build/build.ninja" ] || (cd "$root" && cmake --preset release >/dev/null)
cmake --build "$build" --target startup_bench
exec taskset -c "$cores" "$build/bench/startup/startup_bench" "--runs=$runs" "${rest[@]}"
