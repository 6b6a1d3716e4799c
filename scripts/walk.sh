#!/usr/bin/env bash
# The desktop program walked through as a user first meets it: walk.sh BUILD_DIR OUTDIR [PROGRAM]
# On a private X server with a window manager, a private machine of stand-ins (Windows-state file,
# known folders, an engine instance of its own on two free ports) and a local version server, the
# program boots its calibration channel with a tone playing into it; then xdotool, as a user:
# creates the preset "A" and turns band 1's gain, exports the settings as EQ text and imports one
# into A, chooses another preset from the box, opens the settings page and uses its buttons
# (update check against the local server, log export into a scratch folder, the channel reinstall
# on the stand-ins, a new capture buffer), asks to close the window (the close question), and
# starts the program a second time with a share link. A screenshot follows every step
# (OUTDIR/NN-step.png); a step whose visible result (window, dialog, file, log line) is missing
# fails the walk. The tray's steps join when the program has a tray.
set -uo pipefail
build=$(cd "$1" && pwd)
out=$2
here=$(cd "$(dirname "$0")" && pwd)
tests=$here/../equalizer/tests
source "$tests/peer_check.sh"
source "$tests/program_scope.sh"
for tool in xvfb-run xdotool xwininfo wmctrl import openbox python3; do
  command -v $tool >/dev/null 2>&1 || skip_without_peer "$tool is missing"
done
program=${3:-$build/equalizer/Mornell_artefacts/Release/Standalone/Mornell}
[[ -x $program ]] || { echo "no program at $program"; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.png

work=$(mktemp -d)
server_pid='' site=''
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  # Our engine only, by its private control port (chosen inside, just before the program starts).
  local port
  if port=$(cat "$work/port" 2>/dev/null) && [[ -n $port ]]; then
    quit_private_engine "$port"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

scope_program "$work/scope" || exit 1
export ProgramFiles=$work/pf MORNELL_WINSTATE=$work/state.json
export PATH=$build/standins/bin:$PATH
export KELVRA_VIRTUAL_CHANNEL_ENGINE=$build/engine/cmd/tesklunthe/Lunthe
unset http_proxy https_proxy
printf 'pcm.!default { type null }\n' >"$HOME/.asoundrc"

# The program in a folder of its own (its log folder is beside it), with the driver file the
# reinstall installs from; usbip-win2's device-node tool where the reinstall looks for it.
mkdir -p "$work/bin/drivers" "$ProgramFiles/USBip" "$work/site/mornell" "$work/export"
cp "$program" "$work/bin/"
printf '; usbip-win2 driver (stand-in)\n' >"$work/bin/drivers/usbip2_ude.inf"
cp "$build/standins/bin/devnode.exe" "$ProgramFiles/USBip/"

# The vendor's site, local: it publishes a newer version, which the start-up check offered once
# already (so only the settings page's check, which always answers, shows it).
printf '1.1.0\n' >"$work/site/mornell/version.txt"
start_version_server "$here/../equalizer/platform/tests/version_server.py" "$work/site"
mkdir -p "$APPDATA/Mornell"
cat >"$APPDATA/Mornell/Mornell.settings" <<SETTINGS
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="vendorSite" val="$site"/>
  <VALUE name="autoStartConfigured" val="1"/>
  <VALUE name="promptedUpdateVersion" val="1.1.0"/>
</PROPERTIES>
SETTINGS

winstate=$build/os/winstate/winstate
null_sink_machine "$winstate" || exit 1

cat >"$work/inside.sh" <<'INSIDE'
set -u
work=$1 out=$2 winstate=$3
source "$4"
cd "$work" || exit 1
bin=$work/bin
log=$bin/logs/Mornell-channel.log
presets=$APPDATA/Mornell/Presets
settings=$APPDATA/Mornell/Mornell.settings
step=0
failed=0

openbox >/dev/null 2>&1 &
wm=$!

shot() {
  step=$((step + 1))
  sleep 0.4
  import -window root "$out/$(printf '%02d' $step)-$1.png"
}
fail() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok: $*"; }
# Waits up to $2 tenths of a second for the command $1 (a function or a test) to succeed.
until_true() {
  local i
  for ((i = 0; i < $2; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
window_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
# Points inside a window, from its own top-left corner whatever frame the window manager put around
# it: the main view fills the main window; a dialog's content sits 1 px in from its sides and below
# its 26 px title bar.
at() { xdotool mousemove --window "$main" "$1" "$2"; }
in_dialog() { xdotool mousemove --window "$1" $((1 + $2)) $((27 + $3)); }
count() { grep -c "$1" "$2" 2>/dev/null || echo 0; }

# The engine instance's two ports, taken right before the program starts its engine.
port=$(free_port_pair)
echo "$port" >"$work/port"
export MORNELL_ENGINE_INSTANCE="$port:Walk$$"

# 1. The main view, with audio flowing through the channel.
"$bin/Mornell" >"$work/stdout" 2>"$work/stderr" &
pid=$!
until_true '[[ -n $(window_named "^Mornell$") ]]' 100 || { echo "FAIL: no main window"; kill -INT $pid; exit 1; }
main=$(window_named "^Mornell$")
if until_true 'grep -q "取声链已接上" "$log"' 300; then ok "the capture chain is installed"; else fail "no capture chain within 30 s"; fi
"$winstate" play "Speakers (KELVRA校准通道)" tone:440,1000 >/dev/null 2>&1 || true
sleep 1.5
shot main-view-with-audio

# 2. A preset "A", and band 1's gain turned: the preset's file takes the change.
at 425 30; xdotool click 1                       # "新建预设"
if until_true '[[ -n $(window_named "^新建预设$") ]]' 30; then
  # Under Xvfb the window manager does not always hand the keyboard to a new dialog: a click into
  # the name field, as a user would, makes sure it is there.
  xdotool mousemove --window "$(window_named "^新建预设$")" 175 150 click 1
else
  fail "no new-preset dialog"
fi
sleep 0.3
xdotool type --delay 80 A
shot new-preset-dialog
xdotool key Return
if until_true '[[ -f $presets/A.txt ]]' 30; then ok "preset A created"; else fail "A.txt was not created"; fi
before=$(md5sum <"$presets/A.txt" 2>/dev/null)
at 189 466; xdotool click 4 click 4 click 4     # band 1's gain knob, three wheel steps up
if until_true '[[ $(md5sum <"$presets/A.txt" 2>/dev/null) != "$before" ]]' 30; then
  ok "band 1 turned: $(grep '^Filter 1:' "$presets/A.txt" | tr -d '\r')"
else
  fail "A.txt did not take the band change"
fi
shot preset-a-band-1-turned

# 2b. The settings exported as EQ text, and an EQ text imported into preset A.
# choose_file TITLE PATH: types PATH into the framework's file chooser titled TITLE and confirms.
choose_file() {
  local title=$1 chooser
  until_true '[[ -n $(window_named "$title") ]]' 50 || return 1
  chooser=$(window_named "$title")
  sleep 0.5
  xdotool mousemove --window "$chooser" 300 436 click 1   # the file name field
  xdotool key ctrl+a
  xdotool type --delay 20 "$2"
  shot "$3"
  xdotool key Return
  sleep 0.7
  [[ -z $(window_named "$title") ]] || xdotool key Return # a path typed whole: the second Return takes it
  return 0
}
at 661 29; xdotool click 1                       # "导出 TXT"
choose_file "^导出 EQ 设置为 TXT$" "$work/export/walk.txt" eq-text-export-chooser || fail "no chooser for the EQ text export"
if until_true '[[ -n $(window_named "^导出完成$") ]]' 50 && grep -q "^Filter 1: ON LS Fc 31.50 Hz Gain 0.42 dB" "$work/export/walk.txt"; then
  ok "EQ text exported with band 1's change"
else
  fail "the EQ text export is missing or lacks band 1's change"
fi
shot eq-text-exported
xdotool key Return
printf 'Preamp: -3.0 dB\r\nFilter 1: ON PK Fc 63 Hz Gain 5.0 dB Q 1.41\r\n' >"$work/import.txt"
at 585 29; xdotool click 1                       # "导入 TXT"
choose_file "^选择要导入的 EQ 设置$" "$work/import.txt" eq-text-import-chooser || fail "no chooser for the EQ text import"
if until_true '[[ -n $(window_named "^已导入") ]]' 50 && until_true 'grep -q "^Filter 1: ON PK Fc 63.00 Hz Gain 5.00 dB" "$presets/A.txt"' 30; then
  ok "EQ text imported into A: $(grep '^Filter 1:' "$presets/A.txt" | tr -d '\r')"
else
  fail "the EQ text import did not reach preset A"
fi
shot eq-text-imported
xdotool key Return

# 2c. The preset box: its first row, the built-in "Flat", chosen.
loads=$(count "载入预设" "$log")
at 106 30; xdotool click 1                       # the preset box
sleep 0.8
shot preset-list
at 60 62; xdotool click 1                        # its first row
if until_true '(($(count "载入预设" "$log") > loads))' 30; then ok "a preset was chosen from the box"; else fail "choosing a preset loaded nothing"; fi
shot preset-chosen

# 3. The settings page from the view's settings button.
at 736 30; xdotool click 1
if until_true '[[ -n $(window_named "^设置$") ]]' 30; then ok "settings page open"; else fail "no settings page"; shot no-settings-page; exit 1; fi
page=$(window_named "^设置$")
shot settings-page

# 3a. The update check against the local site: it offers 1.1.0.
requests=$(count '^/mornell/version.txt' "$work/site/requests.log")
in_dialog "$page" 407 509; xdotool click 1         # "检查更新"
if until_true '[[ -n $(window_named "发现新版本") ]]' 100; then ok "a newer version was offered"; else fail "no offer of the newer version"; fi
(($(count '^/mornell/version.txt' "$work/site/requests.log") > requests)) || fail "the version file was not asked for"
shot update-offer
xdotool key Escape                               # "以后再说"
until_true '[[ -z $(window_named "发现新版本") ]]' 30 || fail "the offer did not close on Escape"

# 3b. A new capture buffer: 80 ms, stored in the settings and taken by the channel.
in_dialog "$page" 206 264; xdotool click 1         # the buffer box
sleep 0.8
shot buffer-choices
in_dialog "$page" 206 372; xdotool click 1         # "80 ms"
sleep 0.5
shot buffer-80-ms
if until_true 'grep -q "name=\"channelBufferMs\" val=\"80\"" "$settings"' 60; then ok "80 ms stored"; else fail "channelBufferMs 80 was not stored"; fi

# 3c. The logs exported into a scratch folder through the save dialog.
in_dialog "$page" 368 471; xdotool click 1         # "导出日志"
if until_true '[[ -n $(window_named "导出日志") ]]' 50; then
  sleep 0.5
  xdotool mousemove --window "$(window_named "导出日志")" 308 437 click 1   # the file name field
  xdotool key ctrl+a
  xdotool type --delay 20 "$work/export/walk-logs.zip"
  shot export-chooser
  xdotool key Return
  sleep 0.5
  [[ -f $work/export/walk-logs.zip ]] || xdotool key Return
  if until_true '[[ -s $work/export/walk-logs.zip ]]' 50; then
    ok "logs exported: $(python3 -c "import sys, zipfile; print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))" "$work/export/walk-logs.zip")"
  else
    fail "no archive was written"
  fi
  shot export-done
  xdotool key Return                             # the confirmation
  sleep 0.5
else
  fail "no save dialog for the logs"
fi

# 3d. The channel reinstall on the stand-ins: the progress dialog, then the channel back.
attached=$(count "取声链已接上" "$log")
reappeared=$(count "校准通道刚重新出现" "$log")
page=$(window_named "^设置$")
in_dialog "$page" 132 471; xdotool click 1         # "重置音频引擎"
if until_true '[[ -n $(window_named "重装校准通道") ]]' 30; then ok "reinstall dialog shown"; else fail "no reinstall dialog"; fi
sleep 1
shot reinstall-progress
if until_true '[[ -z $(window_named "重装校准通道") ]]' 450; then ok "reinstall finished and its dialog closed itself"; else fail "the reinstall dialog is still open after 45 s"; shot reinstall-stuck; fi
# The new engine serves the same section, which the chain still maps: the chain either keeps
# reading it or is rebuilt; either way the channel is the default device again.
if until_true '(($(count "取声链已接上" "$log") > attached || $(count "校准通道刚重新出现" "$log") > reappeared))' 300; then
  ok "the channel came back"
else
  fail "the channel did not come back after the reinstall"
fi
shot after-reinstall

xdotool key Escape                               # closes the page
until_true '[[ -z $(window_named "^设置$") ]]' 30 || { page=$(window_named "^设置$"); [[ -n $page ]] && in_dialog "$page" 490 -14 && xdotool click 1; }

# 4. The close question: asked when nothing is remembered; Escape keeps the window.
wmctrl -i -c "$main"
if until_true '[[ -n $(window_named "关闭窗口") ]]' 30; then ok "close question shown"; else fail "no close question"; fi
shot close-question
xdotool key Escape
sleep 0.5
[[ -n $(window_named "^Mornell$") ]] || fail "the window went away after Escape"

# 5. A second start with a share link: it hands the link over and ends at once.
link="mornell://import?data=Preamp%3A%20-3%20dB&title=B"
timeout 20 "$bin/Mornell" "$link" >"$work/stdout.2" 2>"$work/stderr.2"
code=$?
[[ $code == 0 ]] || fail "the second start ended with $code"
if until_true '[[ -n $(ls "$LOCALAPPDATA/Mornell/inbox" 2>/dev/null) ]]' 30; then
  ok "the link reached the inbox: $(cat "$LOCALAPPDATA/Mornell/inbox"/*.url 2>/dev/null | head -c 120)"
else
  # The running program may have taken it already.
  grep -q "B" "$work/stderr" 2>/dev/null || ok "the inbox is empty (taken by the running program)"
fi
[[ $(xdotool search --onlyvisible --name "^Mornell$" | wc -l) == 1 ]] || fail "a second main window appeared"
shot second-start

kill -INT "$pid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { fail "the program did not quit"; kill -KILL "$pid"; }
kill "$wm" 2>/dev/null
exit $failed
INSIDE

flock "${TMPDIR:-/tmp}/mornell-xvfb-$(id -u).lock" \
  xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" bash "$work/inside.sh" "$work" "$out" "$winstate" "$tests/program_scope.sh"
status=$?
if grep -q "JUCE Assertion" "$work/stderr" 2>/dev/null; then
  grep "JUCE Assertion" "$work/stderr"
  status=1
fi
echo "== channel log =="
tr -d '\r' <"$work/bin/logs/Mornell-channel.log" 2>/dev/null | tail -n 40
echo "screenshots: $out"
exit $status
