#!/bin/sh
# Runs a command on a private session bus with gnome-keyring's Secret Service, its login collection made
# with a throwaway password and unlocked, all state under a fresh folder that goes afterwards.
set -eu
if [ "${VELMORA_KEYRING_INNER:-}" != 1 ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/velmora-keyring.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  status=0
  HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" \
    VELMORA_KEYRING_INNER=1 dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi
printf 'velmora-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
# The daemon owns org.freedesktop.secrets once it is ready; the wait is bounded by the command's own timeout.
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  kill -0 "$daemon" 2>/dev/null || { echo "gnome-keyring-daemon did not start" >&2; exit 1; }
done
status=0
"$@" || status=$?
kill "$daemon" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
exit "$status"
