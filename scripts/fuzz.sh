#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (installed here on first use) and runs one of them.
# usage: scripts/fuzz.sh [target [libFuzzer options...]]   (no target: build and list them)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
if ! command -v clang++-19 >/dev/null 2>&1 || ! dpkg-query -W -f='${db:Status-Status}' libclang-rt-19-dev 2>/dev/null | grep -q installed; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq clang-19 libclang-rt-19-dev
fi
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
