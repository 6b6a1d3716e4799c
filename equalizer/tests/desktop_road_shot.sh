#!/usr/bin/env bash
# The desktop program on a running road, for review: desktop_road_shot.sh BUILD_DIR OUT.png
# On a private X server and a private machine of stand-ins (Windows-state file, known folders,
# an engine instance of its own on ports the system picks), the program boots its calibration channel
# itself: it starts Lunthe, the USB/IP client stand-in attaches the channel, the boot job opens
# the bridge section and installs the capture chain. The output device is ALSA's null sink, shown
# ("default"), shown to the channel as a playback endpoint of that name at 48 kHz. A tone plays into the channel while the screen
# is taken; the channel log is printed. The settings file asks for an 80 ms channel buffer.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
source "$(dirname "$0")/peer_check.sh"
source "$(dirname "$0")/program_scope.sh"
command -v Xvfb >/dev/null 2>&1 || skip_without_peer "Xvfb is missing"
command -v import >/dev/null 2>&1 || skip_without_peer "import (imagemagick) is missing"

work=$(mktemp -d)
cleanup() {
  # Our engine only, by the control port it recorded in our folder.
  quit_private_engine
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home LOCALAPPDATA=$work/local APPDATA=$work/roaming ProgramFiles=$work/pf
export XDG_RUNTIME_DIR=$work/run MORNELL_WINSTATE=$work/state.json
export PATH=$build/standins/bin:$PATH
export KELVRA_VIRTUAL_CHANNEL_ENGINE=$build/engine/cmd/tesklunthe/Lunthe
mkdir -p "$HOME" "$LOCALAPPDATA" "$APPDATA" "$ProgramFiles" "$XDG_RUNTIME_DIR" "$work/bin"
chmod 700 "$XDG_RUNTIME_DIR"
# ALSA's default device discards what it is given: the program has an output without a sound card.
printf 'pcm.!default { type null }\n' >"$HOME/.asoundrc"
# The program's settings file, where it looks for it: an 80 ms channel buffer instead of 50.
mkdir -p "$APPDATA/Mornell"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="channelBufferMs" val="80"/>\n</PROPERTIES>\n' \
  >"$APPDATA/Mornell/Mornell.settings"
# A copy of the program, so its log folder is the scratch folder's.
cp "$build/equalizer/Mornell_artefacts/Release/Standalone/Mornell" "$work/bin/"

winstate=$build/os/winstate/winstate
null_sink_machine "$winstate" || exit 1

cat >"$work/inside.sh" <<'INSIDE'
set -u
work=$1 out=$2 winstate=$3
source "$4"
# The engine instance of its own: the engine binds ports the system picks and records them.
export MORNELL_ENGINE_INSTANCE="0:Shot$$"
"$work/bin/Mornell" >"$work/stdout" 2>"$work/stderr" &
pid=$!
log=$work/bin/logs/Mornell-channel.log
for _ in $(seq 1 300); do
  grep -q "取声链已接上" "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
"$winstate" play "Speakers (KELVRA校准通道)" tone:440,1000 >/dev/null 2>&1 || true
sleep 3
import -window root "$out"
kill -INT "$pid"
wait "$pid"
INSIDE
flock "${TMPDIR:-/tmp}/mornell-xvfb-$(id -u).lock" "$(dirname "$0")/private_display.sh" 1280x1024 bash "$work/inside.sh" "$work" "$out" "$winstate" "$(dirname "$0")/program_scope.sh"
echo "== channel log =="
tr -d '\r' <"$work/bin/logs/Mornell-channel.log" 2>/dev/null || true
echo "== default playback device after quitting =="
"$winstate" show | grep -i default || true
echo "screen: $out"
