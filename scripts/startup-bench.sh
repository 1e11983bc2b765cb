#!/usr/bin/env bash
# Start-up benchmark: the time from launching the optimised program to its log line for the first drawn
# frame of the window, and its resident memory right after that frame (/proc/PID/status). Each run starts
# on a fresh, empty home folder, so it measures a first start; the program is then asked to quit through
# its own single-instance channel. Goals: first frame within 250 ms, at most 60 MB resident.
#   bash scripts/startup-bench.sh [--runs N] [--cores 0,1]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=7
cores=0,1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) echo "startup-bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
exe="$root/build/release/src/velmora"
if [ ! -x "$exe" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release --target velmora)
fi

work=$(mktemp -d /tmp/velmora-bench-XXXXXX)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    break
  done
  for _ in $(seq 1 200); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.01; done
fi

now_ns() { date +%s%N; }
times=()
rss=()
for i in $(seq 1 "$runs"); do
  home="$work/home-$i"
  mkdir -p "$home" "$work/run-$i"
  log="$work/err-$i"
  start=$(now_ns)
  HOME="$home" XDG_RUNTIME_DIR="$work/run-$i" taskset -c "$cores" "$exe" 2>"$log" &
  pid=$!
  until grep -q "first frame drawn" "$log" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "startup-bench: the program ended early:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.002
  done
  end=$(now_ns)
  kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  HOME="$home" XDG_RUNTIME_DIR="$work/run-$i" "$exe" quit
  wait "$pid" || true
  ms=$(( (end - start) / 1000000 ))
  own=$(sed -n 's/.*first frame drawn \([0-9]*\) ms after start.*/\1/p' "$log")
  echo "run $i: first frame after ${ms} ms (the program's own count: ${own} ms), resident $(( kb / 1024 )) MB"
  times+=("$ms")
  rss+=("$kb")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
t=$(median "${times[@]}")
m=$(( $(median "${rss[@]}") / 1024 ))
echo "median: first frame after ${t} ms (goal 250 ms), resident ${m} MB (goal 60 MB)"
