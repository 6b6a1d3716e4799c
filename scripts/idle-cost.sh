#!/usr/bin/env bash
# What the desktop program costs while nothing plays: idle-cost.sh BUILD_DIR [SECONDS] [RUNS] [DISPLAY]
# On a private X server with a window manager and a tray host, on a private
# machine of stand-ins with its own engine instance, the program starts, connects its channel and
# then stands with nothing playing: shown, hidden to the tray (close button, closeAction=tray) and
# minimised. For each state, RUNS (3) samples of SECONDS (30) each: the process's CPU (user+system
# from /proc/PID/stat, % of one core) and its wake-ups per second (voluntary plus involuntary
# context switches of all its threads), with the load average, and the threads that woke most.
# DISPLAY: a free display number for the X server (without one, the server picks one itself).
# IDLE_PROGRAM: another build of the program (for a figure before a change); IDLE_KEEP: where the
# work folder (logs) is copied at the end; IDLE_PID_FILE: receives the program's process id (for a
# profiler).
# Not part of CI: a measurement, taken on a quiet machine for figures worth comparing.
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-30}
runs=${3:-3}
display=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../equalizer/tests/program_scope.sh"
program=${IDLE_PROGRAM:-$build/equalizer/Mornell_artefacts/Release/Standalone/Mornell}
[[ -x $program ]] || { echo "no program at $program"; exit 1; }
export LC_ALL=C.UTF-8

# The X server, window manager, tray host and sound server come from the one dependency list.
bash "$here/install-deps.sh"
source "$here/../equalizer/tests/desktop_session.sh"

work=$(mktemp -d)
started=() desktop_pids=()
cleanup() {
  local p
  quit_private_engine
  for p in "${started[@]}" "${desktop_pids[@]}" ${sink_pid:-}; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  [[ -n ${IDLE_KEEP:-} ]] && cp -r "$work" "$IDLE_KEEP"
  rm -rf "$work"
}
trap cleanup EXIT

[[ -n $display ]] && export CHECK_DISPLAY=$display
start_desktop "$work" 1280x1024 || exit 1

scope_program "$work/scope" || exit 1
export ProgramFiles=$work/pf MORNELL_WINSTATE=$work/state.json
export PATH=$build/standins/bin:$PATH
export KELVRA_VIRTUAL_CHANNEL_ENGINE=$build/engine/cmd/tesklunthe/Lunthe
# A clocked output (ALSA's own null device has no clock, and a program playing into it runs its
# audio thread flat out).
start_paced_sink || { echo "no sound server"; exit 1; }
mkdir -p "$work/bin/drivers" "$ProgramFiles/USBip" "$APPDATA/Mornell"
ln "$program" "$work/bin/Mornell" 2>/dev/null || cp "$program" "$work/bin/Mornell" # a link: probes set on the build's file fire
printf '; usbip-win2 driver (stand-in)\n' >"$work/bin/drivers/usbip2_ude.inf"
cp "$build/standins/bin/devnode.exe" "$ProgramFiles/USBip/"
# No update offer and no close question: the close button hides to the tray.
cat >"$APPDATA/Mornell/Mornell.settings" <<SETTINGS
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="vendorSite" val="http://127.0.0.1:1"/>
  <VALUE name="autoStartConfigured" val="1"/>
  <VALUE name="promptedUpdateVersion" val="99.0.0"/>
  <VALUE name="closeAction" val="tray"/>
</PROPERTIES>
SETTINGS
null_sink_machine "$build/os/winstate/winstate" || exit 1

export MORNELL_ENGINE_INSTANCE="0:Idle$$"
"$work/bin/Mornell" >"$work/stdout" 2>"$work/stderr" &
pid=$!
started+=("$pid")
[[ -n ${IDLE_PID_FILE:-} ]] && echo "$pid" >"$IDLE_PID_FILE"

until_true() { # TENTHS COMMAND...
  local n=$1
  shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
main_window() { xdotool search --onlyvisible --name '^Mornell$' 2>/dev/null | head -1; }
has_main() { [[ -n $(main_window) ]]; }
until_true 200 has_main || { echo "no main window"; exit 1; }
until_true 600 grep -q "取声链已接上" "$work/bin/logs/Mornell-channel.log" || echo "(the capture chain did not report itself within 60 s)"
sleep 5

# ticks(pid) and the summed context switches of its threads; per-thread switches to $1.
snapshot() {
  local t
  : >"$1"
  for t in "/proc/$pid"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm" 2>/dev/null)" \
      "$(awk '/ctxt_switches/ { s += $2 } END { print s + 0 }' "$t/status" 2>/dev/null)" \
      "$(awk '{ print $14 + $15 }' "$t/stat" 2>/dev/null)" >>"$1"
  done
}
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

measure() { # STATE
  local run c0 c1 t0 t1 cpu wakes
  for ((run = 1; run <= runs; run++)); do
    snapshot "$work/s0"
    t0=$(ticks)
    c0=$(date +%s.%N)
    sleep "$seconds"
    t1=$(ticks)
    c1=$(date +%s.%N)
    snapshot "$work/s1"
    read -r cpu wakes < <(awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v c0="$c0" -v c1="$c1" '
      NR == FNR { before[$1] = $3; next }
      { total += $3 - before[$1] }
      END { el = c1 - c0; printf "%.3f %.1f\n", 100 * (t1 - t0) / hz / el, total / el }' "$work/s0" "$work/s1")
    printf '%-10s run %d  cpu %6.3f %%  wake-ups %7.1f /s  load %s\n' "$1" "$run" "$cpu" "$wakes" "$(cut -d' ' -f1-3 /proc/loadavg)"
    awk -v el="$seconds" -v hz="$hz" 'NR == FNR { before[$1] = $3; cpu[$1] = $4; next }
      { d = $3 - before[$1]; if (d > 0) by[$2] += d; ticks[$2] += $4 - cpu[$1] }
      END { for (n in by) printf "%.1f %.3f %s\n", by[n] / el, 100 * ticks[n] / hz / el, n }' "$work/s0" "$work/s1" |
      sort -rn | head -6 | awk '{ printf "             %7.1f /s %7.3f %% %s\n", $1, $2, $3 }'
  done
}

measure shown
# The close button, through the window manager (closeAction=tray hides).
wmctrl -i -c "$(main_window)"
until_true 50 eval '! has_main' || echo "(the window did not hide)"
sleep 2
measure hidden
# A left click on the tray icon brings the window back.
icon=$(xwininfo -root -tree 2>/dev/null | awk '
  /"panel": \("panel" "trayer"\)/ { depth = index($0, "0x"); inside = 1; next }
  inside && /0x/ && index($0, "0x") <= depth { inside = 0 }
  inside && /\("Mornell" "Mornell"\)/ { print $1; exit }')
[[ -n $icon ]] || echo "(no tray icon docked)"
[[ -n $icon ]] && xdotool mousemove --window "$icon" 0 10 click --window "$icon" 1
until_true 100 has_main || echo "(the window did not come back)"
sleep 2
xdotool windowminimize "$(main_window)"
sleep 2
measure minimised
kill -INT "$pid"
until_true 100 eval "! kill -0 $pid 2>/dev/null"
