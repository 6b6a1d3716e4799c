#!/usr/bin/env bash
# The desktop program's presets driven like a user, for review: preset_road_shot.sh PROGRAM OUTDIR
# On a private X server with a window manager and scratch folders, xdotool clicks "新建预设",
# presses Return (an empty name: the dialog stays), Escape, clicks "新建预设" again, checks the
# dialog is centred over the window, types "A" at once (no click into the field) and presses Return, turns band 1's gain with the mouse wheel and checks that A.txt holds
# the change a second later (and not yet 0.3 s after it); then it opens the preset box and clicks
# the "删除" of the row "A". Screenshots of the new-preset dialog and of the delete confirmation go
# to OUTDIR. Clicks are placed from the window's position and the main view's layout.
set -uo pipefail
program=$1
out=$2
source "$(dirname "$0")/peer_check.sh"
for tool in Xvfb xdotool xwininfo import openbox; do
  command -v $tool >/dev/null 2>&1 || skip_without_peer "$tool is missing"
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/program_scope.sh"
scope_program "$work/scope" || exit 1
printf 'pcm.!default { type null }\n' >"$HOME/.asoundrc"

cat >"$work/inside.sh" <<'INSIDE'
program=$1 work=$2 out=$3
presets=$APPDATA/Mornell/Presets
openbox >/dev/null 2>&1 &
wm=$!
"$program" >"$work/stdout" 2>"$work/stderr" &
pid=$!
finish() { kill -INT "$pid" 2>/dev/null; for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done; kill "$wm" 2>/dev/null; }

window=
for _ in $(seq 1 100); do
  window=$(xdotool search --onlyvisible --name '^Mornell$' 2>/dev/null | head -1)
  [[ -n $window ]] && break
  sleep 0.1
done
[[ -n $window ]] || { echo "no window"; finish; exit 1; }
sleep 1.5
# Where the window's own area begins on the screen, whether or not the window manager framed it.
X=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ { print $NF }')
Y=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ { print $NF }')
# The window carries the system's title bar, so the main view starts at the window's own origin.
at() { xdotool mousemove $((X + $1)) $((Y + $2)); }

geom() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}'; }
new_dialog() { xdotool search --onlyvisible --name '^新建预设$' 2>/dev/null | head -1; }

# The name dialog: Return with no name does nothing visible; the dialog stays open.
at 425 30; xdotool click 1                       # "新建预设"
for _ in $(seq 1 50); do [[ -n $(new_dialog) ]] && break; sleep 0.1; done
[[ -n $(new_dialog) ]] || { echo "no new-preset dialog"; finish; exit 1; }
sleep 0.5
xdotool key Return
sleep 0.7
[[ -n $(new_dialog) ]] || { echo "Return with an empty name closed the dialog"; finish; exit 1; }
xdotool key Escape
for _ in $(seq 1 30); do [[ -z $(new_dialog) ]] && break; sleep 0.1; done

# Opened again, it sits centred over the main window and the name typed at once, without a click
# into the field, reaches the field.
at 425 30; xdotool click 1
for _ in $(seq 1 50); do dialog=$(new_dialog); [[ -n $dialog ]] && break; sleep 0.05; done
[[ -n $dialog ]] || { echo "no new-preset dialog"; finish; exit 1; }
xdotool type --delay 80 A
sleep 0.5
read -r WX WY WW WH < <(geom "$window")
read -r DX DY DW DH < <(geom "$dialog")
dx=$(( (DX + DW / 2) - (WX + WW / 2) )); dy=$(( (DY + DH / 2) - (WY + WH / 2) ))
if (( dx < -40 || dx > 40 || dy < -40 || dy > 40 )); then
  echo "the dialog is not centred over the window: its centre is off by $dx,$dy"
  import -window root "$out/new-preset-dialog.png"; finish; exit 1
fi
sleep 0.3
import -window root "$out/new-preset-dialog.png"
xdotool key Return
# The wheel below reaches the knob only once the modal dialog has gone; on a loaded machine that
# can take longer than the file's creation.
for _ in $(seq 1 50); do
  xdotool search --onlyvisible --name '^新建预设$' >/dev/null 2>&1 || break
  sleep 0.1
done
# The reset of a new preset posts changes whose autosave runs 0.6 s later: let it pass first.
sleep 1.5
[[ -f $presets/A.txt ]] || { echo "A.txt was not created"; finish; exit 1; }
before=$(md5sum <"$presets/A.txt")

# Band 1's gain knob, three wheel steps up. The view's rows sit about 30 px lower in some starts
# (seen on fresh machines): where the wheel at the first place turns nothing, it goes to the second.
changed() { [[ $(md5sum <"$presets/A.txt") != "$before" ]]; }
turned=0
for knob_y in 456 487; do
  at 185 $knob_y; xdotool click 4 click 4 click 4
  sleep 0.3
  changed && { echo "A.txt changed before the autosave delay"; finish; exit 1; }
  # The autosave is due 0.6 s after the change; a loaded machine may run it a little later.
  for _ in $(seq 1 30); do
    changed && break
    sleep 0.1
  done
  changed && { turned=1; break; }
done
((turned)) || { echo "A.txt did not change within 3 s of turning band 1's gain"; finish; exit 1; }
grep '^Filter 1:' "$presets/A.txt"

at 100 30; xdotool click 1                       # the preset box
sleep 0.8
at 166 90; xdotool click 1                       # "删除" on the second row, "A"
sleep 1
import -window root "$out/delete-confirmation.png"
xdotool key Escape
sleep 0.5
[[ -f $presets/A.txt ]] || { echo "A.txt was deleted without confirmation"; finish; exit 1; }
finish
wait "$pid"
INSIDE

flock "${TMPDIR:-/tmp}/mornell-xvfb-$(id -u).lock" "$(dirname "$0")/private_display.sh" 1280x900 bash "$work/inside.sh" "$program" "$work" "$out"
status=$?
if grep -q "JUCE Assertion" "$work/stderr" 2>/dev/null; then
  grep "JUCE Assertion" "$work/stderr"
  exit 1
fi
[[ $status == 0 ]] && echo "A was created, its file took the change; screenshots in $out"
exit $status
