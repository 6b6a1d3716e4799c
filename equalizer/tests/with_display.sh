#!/usr/bin/env bash
# Runs a test program under a private X server with a low screen (1024 x 600), so the tests see
# the same display everywhere. Without Xvfb the program runs as it is and its cases skip.
if command -v Xvfb >/dev/null 2>&1; then
  # One X server at a time: the display tests share files beside their executables.
  exec flock "${TMPDIR:-/tmp}/mornell-xvfb-$(id -u).lock" "$(dirname "$0")/private_display.sh" 1024x600 "$@"
fi
exec "$@"
