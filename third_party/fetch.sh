#!/usr/bin/env bash
# Fetches every pinned npm package named by a *.lock file here (the SQLCipher amalgamation, the Inter font,
# the Lucide icons) into third_party/cache/<lock name>-<version>/ and checks its integrity before use.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# A subshell per lock, so each one's temporary folder goes with its own exit trap.
fetch_one() (
  local lock=$1 package version integrity
  package=$(sed -n 's/^package=//p' "$lock")
  version=$(sed -n 's/^version=//p' "$lock")
  integrity=$(sed -n 's/^integrity=//p' "$lock")
  local dest
  dest="$here/cache/$(basename "$lock" .lock)-$version"
  if [ -f "$dest/.verified" ] && [ "$(cat "$dest/.verified")" = "$integrity" ]; then
    exit 0
  fi
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  echo "fetch: $package@$version"
  (cd "$tmp" && npm pack --silent "$package@$version" >/dev/null)
  local tarball actual
  tarball=$(ls "$tmp"/*.tgz)
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "fetch: refusing $package@$version: integrity mismatch" >&2
    echo "  expected $integrity" >&2
    echo "  got      $actual" >&2
    exit 1
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  tar -xzf "$tarball" -C "$dest" --strip-components=1
  echo "$integrity" > "$dest/.verified"
)

for lock in "$here"/*.lock; do
  fetch_one "$lock"
done
