# shellcheck shell=bash
# Sourced by the checks that start the desktop program. scope_program DIR gives the programs
# started afterwards a world of their own under DIR: home, the roaming and local application-data
# folders (settings, logs, the preset inbox) and the runtime folder that holds the lock file of
# the single-instance lock, so checks running at the same time never find each other's instance.
# Their channel talks to an engine instance of its own that nobody runs (two ports nobody listens
# on), so it never reaches an engine another program of the machine runs.
scope_program() {
  local dir=$1 port
  mkdir -p "$dir/home" "$dir/roaming" "$dir/local" "$dir/run" || return 1
  chmod 700 "$dir/run"
  export HOME=$dir/home APPDATA=$dir/roaming LOCALAPPDATA=$dir/local XDG_RUNTIME_DIR=$dir/run
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo 1)
  export MORNELL_ENGINE_INSTANCE="$port:Check$$"
}

# seed_close_action SETTINGS_FILE ACTION: a settings file that answers the close question already
# ("quit" or "tray"), as after a close with "记住我的选择" ticked.
seed_close_action() {
  mkdir -p "$(dirname "$1")" &&
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="closeAction" val="%s"/>\n</PROPERTIES>\n' "$2" >"$1"
}
