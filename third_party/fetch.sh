#!/usr/bin/env bash
# Fetches the pinned SQLCipher amalgamation into third_party/cache/ and checks its integrity before use.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck disable=SC1091
source <(grep -E '^(package|version|integrity)=' "$here/sqlcipher.lock")
dest="$here/cache/sqlcipher-$version"
if [ -f "$dest/.verified" ] && [ "$(cat "$dest/.verified")" = "$integrity" ]; then
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "fetch: $package@$version"
(cd "$tmp" && npm pack --silent "$package@$version" >/dev/null)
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
