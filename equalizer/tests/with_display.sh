#!/usr/bin/env bash
# Runs a test program under a private X server with a low screen (1024 x 600), so the tests see
# the same display everywhere. Without xvfb-run the program runs as it is and its cases skip.
if command -v xvfb-run >/dev/null 2>&1; then
  # xvfb-run -a can pick the same display twice when started in parallel: one X server at a time.
  exec flock "${TMPDIR:-/tmp}/mornell-xvfb-$(id -u).lock" \
    xvfb-run -a -s "-screen 0 1024x600x24 -nolisten tcp -noreset" "$@"
fi
exec "$@"
