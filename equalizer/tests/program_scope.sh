# shellcheck shell=bash
# Sourced by the checks that start the desktop program. scope_program DIR gives the programs
# started afterwards a world of their own under DIR: home, the roaming and local application-data
# folders (settings, logs, the preset inbox) and the runtime folder that holds the lock file of
# the single-instance lock, so checks running at the same time never find each other's instance.
# Their channel talks to an engine instance of its own that nobody runs (on ports the system would
# pick, and no engine recorded any), so it never reaches an engine another program of the machine runs.
scope_program() {
  local dir=$1
  mkdir -p "$dir/home" "$dir/roaming" "$dir/local" "$dir/run" || return 1
  chmod 700 "$dir/run"
  export HOME=$dir/home APPDATA=$dir/roaming LOCALAPPDATA=$dir/local XDG_RUNTIME_DIR=$dir/run
  export MORNELL_ENGINE_INSTANCE="0:Check$$"
}

# seed_close_action SETTINGS_FILE ACTION: a settings file that answers the close question already
# ("quit" or "tray"), as after a close with "记住我的选择" ticked.
seed_close_action() {
  mkdir -p "$(dirname "$1")" &&
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="closeAction" val="%s"/>\n</PROPERTIES>\n' "$2" >"$1"
}

# private_engine_port usbip|control: a port the private engine instance ("0:PREFIX" in
# MORNELL_ENGINE_INSTANCE: the engine binds ports the system picks) recorded in its data folder
# under $LOCALAPPDATA, while the engine that recorded it runs; nothing otherwise.
private_engine_port() {
  local record=$LOCALAPPDATA/Dravik/VirtualChannel/lunthe.ports pid
  pid=$(awk '$1 == "pid" { print $2 }' "$record" 2>/dev/null)
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  awk -v key="$1" '$1 == key { print $2 }' "$record" 2>/dev/null
}

# quit_private_engine: asks the private engine instance to quit, by the control port it recorded,
# and gives it half a second.
quit_private_engine() {
  local control
  control=$(private_engine_port control)
  [[ -n $control ]] || return 0
  { exec 3<>"/dev/tcp/127.0.0.1/$control" && echo quit >&3 && read -r -t 5 _ <&3; } 2>/dev/null || true
  sleep 0.5
}

# start_version_server SERVER_PY SITE_DIR: serves SITE_DIR on a free loopback port (its requests
# logged in SITE_DIR/requests.log); sets server_pid and site ("http://127.0.0.1:PORT").
# shellcheck disable=SC2034 # both are the caller's
start_version_server() {
  python3 "$1" "$2" >"$2.port" &
  server_pid=$!
  for _ in $(seq 1 100); do
    [[ -s $2.port ]] && break
    sleep 0.1
  done
  site="http://127.0.0.1:$(head -n 1 "$2.port")"
}

# null_sink_machine WINSTATE_TOOL: a fresh Windows-state file whose one playback endpoint, the
# default for every role, is ALSA's default device ("default", 48 kHz), where a program plays
# without a sound card.
null_sink_machine() {
  "$1" init >/dev/null &&
    "$1" add-endpoint "{0.0.0.00000000}.{null-sink}" render --name "default" --format 48000/24/2 >/dev/null &&
    "$1" set-default all "{0.0.0.00000000}.{null-sink}" >/dev/null
}

# start_paced_sink: ALSA's default device becomes a sound server's null sink, which takes audio at
# the pace of the real-time clock as a sound card does (ALSA's own null device takes it as fast as
# it is written). The server runs in the scope's runtime folder, so no other program reaches it;
# sets sink_pid (the caller ends it). Needs scope_program first.
start_paced_sink() {
  mkdir -p "$HOME" || return 1
  # Without a display and a session bus the server loads nothing beyond what is asked here.
  env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=disabled: pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --log-target=stderr -L module-native-protocol-unix \
    -L "module-null-sink sink_name=paced rate=48000" >"$XDG_RUNTIME_DIR/sink.log" 2>&1 &
  sink_pid=$!
  for _ in $(seq 1 100); do
    [[ -S $XDG_RUNTIME_DIR/pulse/native ]] && break
    sleep 0.1
  done
  [[ -S $XDG_RUNTIME_DIR/pulse/native ]] || { cat "$XDG_RUNTIME_DIR/sink.log"; return 1; }
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$HOME/.asoundrc"
}
