#!/usr/bin/env bash
# Measures the build as CI meets it: a clean clone built and tested with an empty compiler cache (cold), then
# a second clone at another path with the cache the first one filled (warm). Prints each phase of
# scripts/test.sh, the compiler cache's hit rate of the warm build and the slowest objects of the cold one.
# usage: scripts/build-times.sh [--cores LIST] [--keep]
#   --cores LIST   run on these CPUs only (taskset), e.g. 0,1 for a two-core machine
#   --keep         keep the clones and the cache (under $TMPDIR) instead of removing them
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cores="" keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "build-times: unknown option $1" >&2; exit 2 ;;
  esac
done
pin=()
[ -z "$cores" ] || pin=(taskset -c "$cores")
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-times.XXXXXX")
[ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT
# A cache of its own, so "cold" means empty whatever the user's cache holds.
export CCACHE_DIR=$work/ccache
mkdir -p "$CCACHE_DIR"

run_clone() {
  local name=$1 dir=$work/$1 start=$SECONDS
  git clone -q "$root" "$dir"
  # The shared/ folder beside the project is part of the checkout CI gets.
  [ -e "$work/shared" ] || ln -s "$root/../shared" "$work/shared"
  ccache -z >/dev/null
  echo "== $name build at $dir"
  (cd "$dir" && "${pin[@]}" bash scripts/test.sh) >"$work/$name.log" 2>&1 || {
    echo "build-times: the $name run failed; its log: $work/$name.log" >&2
    keep=1
    trap - EXIT
    exit 1
  }
  grep '^test.sh: phase' "$work/$name.log"
  echo "$name total: $((SECONDS - start)) s"
}

run_clone cold
echo "slowest objects of the cold build (seconds):"
awk 'NR>1 && $4 ~ /\.o$/ {printf "%8.1f %s\n", ($2-$1)/1000, $4}' "$work/cold/build/test/.ninja_log" | sort -rn | sed -n 1,15p  # sed reads all: head would end sort with SIGPIPE under pipefail
run_clone warm
echo "compiler cache of the warm build:"
ccache --show-stats | sed -n '1,12p'
