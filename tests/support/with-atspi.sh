#!/bin/sh
# Runs a command on a private session bus with at-spi2-core's accessibility bus: its bus launcher (which
# owns org.a11y.Bus and starts the accessibility bus, where the registry is started on demand), all state
# under a fresh folder that goes afterwards.
set -eu
if [ "${VELMORA_ATSPI_INNER:-}" != 1 ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/velmora-atspi.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  status=0
  HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" \
    VELMORA_ATSPI_INNER=1 dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi
# The test's own Xvfb comes later: the launcher is kept off any display, so clients find the bus through
# org.a11y.Bus on the session bus.
env -u DISPLAY -u WAYLAND_DISPLAY /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
launcher=$!
# The wait is bounded by the command's own timeout.
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true'; do
  kill -0 "$launcher" 2>/dev/null || { echo "at-spi-bus-launcher did not start" >&2; exit 1; }
done
status=0
"$@" || status=$?
kill "$launcher" 2>/dev/null || true
wait "$launcher" 2>/dev/null || true
exit "$status"
