#!/usr/bin/env bash
# Runs COMMAND on an X server of its own (x_server.sh): private_display.sh WIDTHxHEIGHT COMMAND...
# Exits with COMMAND's status; 1 when no server started.
set -uo pipefail
size=$1
shift
source "$(dirname "$0")/x_server.sh"
dir=$(mktemp -d)
if ! start_x_server "$dir" "$size"; then
  cat "$dir/xvfb.log" >&2
  echo "Xvfb did not start" >&2
  rm -rf "$dir"
  exit 1
fi
"$@"
status=$?
kill "$x_server_pid" 2>/dev/null
wait "$x_server_pid" 2>/dev/null
rm -rf "$dir"
exit $status
